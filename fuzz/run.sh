#!/bin/bash
# Runs one fuzz target for a while: fuzz/run.sh TARGET SECONDS [BUILD_DIR]
#
# New inputs go to BUILD_DIR/fuzz/corpus/TARGET (the same scratch corpus the
# test suite grows), so the seeds in the repository are only read; crash
# inputs land in BUILD_DIR/fuzz/. BUILD_DIR defaults to build-fuzz. Extra
# libFuzzer flags can be given in FUZZ_FLAGS (e.g. FUZZ_FLAGS=-jobs=2).
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 TARGET SECONDS [BUILD_DIR]" >&2
  exit 2
fi
target=$1
seconds=$2
fuzz_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build_dir="${3:-$fuzz_dir/../build-fuzz}"
binary="$build_dir/fuzz/$target"
seeds="$fuzz_dir/corpus/$target"
scratch="$build_dir/fuzz/corpus/$target"

if [ ! -x "$binary" ]; then
  echo "$binary is not built; see fuzz/README.md" >&2
  exit 1
fi
if [ ! -d "$seeds" ]; then
  echo "no seed corpus at $seeds" >&2
  exit 1
fi
mkdir -p "$scratch"
# shellcheck disable=SC2086  # FUZZ_FLAGS holds several words on purpose
exec "$binary" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build_dir/fuzz/" ${FUZZ_FLAGS:-} "$scratch" "$seeds"
