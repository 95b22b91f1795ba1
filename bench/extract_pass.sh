#!/bin/bash
# extract_pass.sh [BUILD]: the install's writing pass alone, on one core and
# on two, for each bench bottle in PROFILES (default: half-random prefix
# small).
#
# For each profile, each round (RUNS, median) writes the cached archive into
# a fresh directory three ways, with `extract_pass` (bench/extract_pass.cc,
# linked with BUILD's client library): in segments on every usable core
# (taskset -c 0,1), in segments on one core (taskset -c 0), and as one
# stream with its inflater a few blocks ahead, as before segments (two
# cores). The check pass runs first and is not timed; `sync` runs before
# each write, so none pays for another's.
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
PROFILES=${PROFILES:-half-random prefix small}
check_profiles
TOOLS=$SCRATCH/extract-pass
rm -rf "$TOOLS"
mkdir -p "$TOOLS"
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")
g++ -O2 -std=c++20 -I "$source_dir/client" "$BENCH_SRC/extract_pass.cc" \
  "$BUILD_DIR/client/libvorlen_client.a" -larchive -lisal -lz -lpthread -o "$TOOLS/extract_pass"

echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
: >"$TOOLS/times"
for profile in $PROFILES; do
  use_profile "$profile"
  cat "$ARCHIVE" >/dev/null
  for round in $(seq "$RUNS"); do
    for way in two-cores one-core one-stream; do
      rm -rf "$TOOLS/into" && mkdir "$TOOLS/into"
      case $way in
        two-cores) run=(taskset -c 0,1 "$TOOLS/extract_pass" "$ARCHIVE" "$TOOLS/into") ;;
        one-core) run=(taskset -c 0 "$TOOLS/extract_pass" "$ARCHIVE" "$TOOLS/into") ;;
        one-stream) run=(taskset -c 0,1 "$TOOLS/extract_pass" "$ARCHIVE" "$TOOLS/into" one-stream) ;;
      esac
      sync
      echo "$profile $way $("${run[@]}")" | tee -a "$TOOLS/times"
    done
  done
  rm -rf "$TOOLS/into"
done
echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "writing pass alone, median of $RUNS rounds: wall s (cpu s), segments"
mid() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for profile in $PROFILES; do
  get() { awk -v p="$profile" -v w="$1" -v f="$2" '$1 == p && $2 == w { print $f }' "$TOOLS/times" | mid; }
  awk -v p="$profile" -v two="$(get two-cores 5)" -v twoc="$(get two-cores 6)" \
    -v one="$(get one-core 5)" -v onec="$(get one-core 6)" -v st="$(get one-stream 5)" \
    -v stc="$(get one-stream 6)" -v n="$(get two-cores 3)" \
    'BEGIN { printf "%-12s two cores %6.2f (%5.2f), one core %6.2f (%5.2f), one stream %6.2f (%5.2f), %3d segments: one core / two cores %.2fx, one stream / two cores %.2fx\n",
      p, two, twoc, one, onec, st, stc, n, one / two, st / two }'
done
