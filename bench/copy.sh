#!/bin/bash
# copy.sh [BUILD]: the move of a bench bottle from a tmpfs to the disk, as an
# install makes it when TMPDIR lies on another file system than the bottles,
# against `cp -a` and, when BEFORE names another build, that build's move.
#
#   PROFILES='half-random small' [BEFORE=OLD_BUILD] bench/copy.sh [BUILD]
#
# For each profile (default: half-random, about 1.1 GB in 4,000 files, and
# small, 100,000 small files) the bottle is made once on a tmpfs
# (COPY_SOURCE, default /dev/shm, which must be one). Each round (RUNS,
# median) copies it there afresh (untimed), then moves it to the disk below
# $VORLEN_BENCH_DIR three ways, each followed by the flush the install
# makes before the bottle takes its name:
#   new:    `copy_pass` (bench/copy_pass.cc) linked with BUILD's client
#           library: move_tree, then syncfs
#   before: the same linked with BEFORE's library (BEFORE_LIB may name the
#           library file itself)
#   cp -a:  `cp -a` then `sync -f`, then the removal of the source
# Wall time is given as copy + flush, and the new one's over each other's;
# CPU time is the process's (cp's alone for `cp -a`). The source's
# removal on the tmpfs counts in the move's copy time, not in cp's. The first
# round checks that the new copy is the tree `cp -a` makes (types, modes,
# sizes, links, times).
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
PROFILES=${PROFILES:-half-random small}
check_profiles
COPY_SOURCE=${COPY_SOURCE:-/dev/shm}
[ "$(stat -f -c %T "$COPY_SOURCE")" = tmpfs ] || { echo "$COPY_SOURCE is no tmpfs" >&2; exit 1; }
SOURCE=$COPY_SOURCE/vorlen-bench-copy
RUN=$SCRATCH/run-copy
rm -rf "$RUN" "$SOURCE"
mkdir -p "$RUN/tools" "$SOURCE"
trap 'rm -rf "$SOURCE"' EXIT

source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")
build_pass() {
  g++ -O2 -std=c++20 -I "$source_dir/client" "$BENCH_SRC/copy_pass.cc" "$2" \
    -larchive -lisal -lz -lpthread -o "$RUN/tools/$1"
}
build_pass new "$BUILD_DIR/client/libvorlen_client.a"
WAYS="new"
if [ -n "${BEFORE_LIB:-}" ] || [ -n "${BEFORE:-}" ]; then
  build_pass before "${BEFORE_LIB:-$BEFORE/client/libvorlen_client.a}"
  WAYS="new before"
fi
WAYS="$WAYS cp"

: >"$RUN/times"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
for profile in $PROFILES; do
  echo "making the $profile bottle on $COPY_SOURCE"
  rm -rf "$SOURCE/pristine"
  mkdir -p "$SOURCE/pristine"
  "$PYTHON" "$BENCH_SRC/make_bottle.py" "$SOURCE/pristine" --profile "$profile" --scale "$SCALE" >/dev/null
  bottle=$(ls "$SOURCE/pristine")
  size=$(du -s -B1 --apparent-size "$SOURCE/pristine/$bottle" | cut -f1)
  for round in $(seq "$RUNS"); do
    for way in $WAYS; do
      rm -rf "$SOURCE/moving" "$RUN/into"
      cp -a "$SOURCE/pristine/$bottle" "$SOURCE/moving"
      mkdir -p "$RUN/into"
      sync
      case $way in
        cp)
          start=$EPOCHREALTIME
          /usr/bin/time -f "%U %S" -o "$RUN/cpu" cp -a "$SOURCE/moving" "$RUN/into/$bottle"
          copied=$EPOCHREALTIME
          sync -f "$RUN/into/$bottle"
          flushed=$EPOCHREALTIME
          rm -rf "$SOURCE/moving"
          line=$(awk -v s="$start" -v c="$copied" -v f="$flushed" '{ printf "%.3f %.3f %.3f", c - s, f - c, $1 + $2 }' "$RUN/cpu")
          ;;
        *) line=$("${CHRT[@]}" "$RUN/tools/$way" "$SOURCE/moving" "$RUN/into/$bottle") ;;
      esac
      echo "$profile $way $line" | tee -a "$RUN/times"
      if [ "$round" = 1 ]; then
        [ -e "$SOURCE/moving" ] && { echo "$way left the source behind" >&2; exit 1; }
        if [ "$way" = cp ]; then
          same_tree "$profile: new copy against cp -a" "$RUN/into/$bottle" "$RUN/new-tree"
          rm -rf "$RUN/new-tree"
        elif [ "$way" = new ]; then
          mv "$RUN/into/$bottle" "$RUN/new-tree"
        fi
      fi
    done
  done
  echo "$profile size $size" >>"$RUN/times"
  rm -rf "$RUN/into" "$SOURCE/pristine"
done
echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "move from a tmpfs to the disk, median of $RUNS rounds: wall s = copy + flush (cpu s)"
mid() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for profile in $PROFILES; do
  line=$(awk -v p="$profile" '$1 == p && $2 == "size" { printf "%-12s %7.0f MiB", p, $3 / 1048576 }' "$RUN/times")
  for way in $WAYS; do
    get() { awk -v p="$profile" -v w="$way" -v f="$1" '$1 == p && $2 == w { print $f }' "$RUN/times" | mid; }
    total=$(awk -v p="$profile" -v w="$way" '$1 == p && $2 == w { print $3 + $4 }' "$RUN/times" | mid)
    line+=$(printf " | %-6s %6.2f = %5.2f + %5.2f (%5.2f)" "$way" "$total" "$(get 3)" "$(get 4)" "$(get 5)")
    if [ "$way" = new ]; then
      new_total=$total
    else
      line+=$(awk -v n="$new_total" -v t="$total" 'BEGIN { printf ", new %.2fx", n / t }')
    fi
  done
  echo "$line"
done
