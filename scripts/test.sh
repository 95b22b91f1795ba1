#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end)
# through CTest: first on the Release build, then again on a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails the
# run; and last, each fuzz target for a few seconds on its seed corpus.
# VORLEN_SANITIZE=OFF skips the second round, VORLEN_FUZZ=OFF the third.
# Exits non-zero when anything fails.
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

if [ "${VORLEN_FUZZ:-ON}" != "OFF" ]; then
  build_fuzz_targets
  say "Running each fuzz target briefly"
  ctest --test-dir "$FUZZ_DIR" --output-on-failure -L fuzz
fi
