#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end)
# through CTest. Exits non-zero when anything fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages
build_project
say "Running the tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure
