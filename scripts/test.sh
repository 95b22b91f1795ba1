#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end)
# through CTest: first on the Release build, then again on a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails the
# run; then the tests of the threaded parts (workers, gzip writer, inflating
# ahead, the check beside the download, the install) under ThreadSanitizer,
# where any report fails; and last, each fuzz target for a few seconds on
# its seed corpus. Between the first two rounds, the Debian package is built
# from the Release tree, linted, installed, tried and removed
# (check_package.sh); with VORLEN_OTHER_PACKAGES=ON, the RPM and Arch
# packages are then built from a source tarball, linted and compared with
# it (check_other_packages.sh). VORLEN_PACKAGE=OFF skips the Debian package
# round, VORLEN_SANITIZE=OFF the sanitizer round,
# VORLEN_TSAN=OFF the ThreadSanitizer round, VORLEN_FUZZ=OFF the fuzz round;
# --quick skips all five, leaving the Release round alone. After each
# suite, every skipped test is listed with its reason. Exits non-zero when
# anything fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

case "${1:-}" in
  "") ;;
  --quick) VORLEN_PACKAGE=OFF VORLEN_OTHER_PACKAGES=OFF VORLEN_SANITIZE=OFF VORLEN_TSAN=OFF VORLEN_FUZZ=OFF ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

# The unit-test suites whose code starts a thread besides the main one, run
# under ThreadSanitizer. Every thread comes from core/worker, so a suite
# belongs here when what it tests reaches a Workers: packing (the gzip
# writer), extraction (inflating ahead), the check beside the download and
# everything that installs. Suites that measure memory or die on purpose are
# left out: ThreadSanitizer's shadow and a fork with threads would fail them
# for its own reasons.
THREADED_SUITES=(
  Channel Workers CpuQuota                            # core/worker itself
  GzipWriter Backup WizardUploadPacking               # packing
  InflateAheadTest SafeExtract                        # extraction
  CheckWhileDownloadingTest DownloadTap DownloadResume  # the check beside the download
  DownloadWhole                                       # the gzip end watch
  InstallBottleName InstallProgress BottleExists      # the install
  InstallInterruptedAt InstallKilledAt
)

ensure_packages
build_project
say "Running the tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2
report_skips "$BUILD_DIR"

if [ "${VORLEN_PACKAGE:-ON}" != "OFF" ]; then
  bash "$REPO_DIR/scripts/check_package.sh"
fi

if [ "${VORLEN_OTHER_PACKAGES:-OFF}" = "ON" ]; then
  bash "$REPO_DIR/scripts/check_other_packages.sh"
fi

if [ "${VORLEN_SANITIZE:-ON}" != "OFF" ]; then
  build_sanitized
  say "Running the tests under AddressSanitizer and UBSan"
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$SANITIZE_DIR" --output-on-failure -j2
  report_skips "$SANITIZE_DIR"
fi

if [ "${VORLEN_TSAN:-ON}" != "OFF" ]; then
  build_thread_sanitized
  say "Running the threaded parts' tests under ThreadSanitizer"
  filter="$(printf '%s.*:' "${THREADED_SUITES[@]}")"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$TSAN_DIR/tests/unit_tests" --gtest_filter="${filter%:}"
fi

if [ "${VORLEN_FUZZ:-ON}" != "OFF" ]; then
  build_fuzz_targets
  say "Running each fuzz target briefly"
  ctest --test-dir "$FUZZ_DIR" --output-on-failure -L fuzz
fi
