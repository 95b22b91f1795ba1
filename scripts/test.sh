#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end)
# through CTest: first on the Release build, then again on a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails the
# run. VORLEN_SANITIZE=OFF skips the second round. Exits non-zero when
# anything fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages
build_project
say "Running the tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2

if [ "${VORLEN_SANITIZE:-ON}" != "OFF" ]; then
  build_sanitized
  say "Running the tests under AddressSanitizer and UBSan"
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$SANITIZE_DIR" --output-on-failure -j2
fi
