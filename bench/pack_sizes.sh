#!/bin/bash
# pack_sizes.sh BUILD [BUILD_BEFORE]: what storing incompressible stretches
# costs in size, and how long packing takes.
#
# For each profile in PROFILES (default: all four) and for two made-up
# cases (two identical 24 KiB random files; 3 MiB of 48-byte random units
# drawn from a pool of 400), the bottle's tar stream is packed by the
# program's gzip writer and by the same writer with every byte through
# level 9, and both sizes are printed. With BUILD_BEFORE, the game-heavy
# stream is then packed by both builds' writers in alternating rounds
# (RUNS, median): wall and CPU seconds of packing alone.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
BEFORE_DIR=${2:-}
PROFILES=${PROFILES:-game-heavy half-random prefix small}
mkdir -p "$SCRATCH/sizes"
TOOLS=$SCRATCH/sizes

# build_tool BUILD NAME: the bench tool linked with BUILD's client library,
# compiled with the headers of the sources BUILD was made from.
build_tool() {
  local source
  source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt")
  g++ -O2 -std=c++20 -I "$source/client" "$BENCH_SRC/pack_sizes.cc" \
    "$1/client/libvorlen_client.a" -ldeflate -lz -lpthread -o "$TOOLS/$2"
}
build_tool "$BUILD_DIR" after
[ -z "$BEFORE_DIR" ] || build_tool "$BEFORE_DIR" before

# stream_of PROFILE: the bottle's tar stream, as the cached archive holds it.
stream_of() {
  use_profile "$1" >&2
  tar --format=pax --sort=name --pax-option=delete=atime,delete=ctime -C "$BOTTLES" -cf - "$BOTTLE"
}

# case_stream NAME: a tar stream of one made-up case.
case_stream() {
  local dir=$TOOLS/case-$1
  rm -rf "$dir" && mkdir -p "$dir/c"
  "$PYTHON" - "$1" "$dir/c" <<'PY'
import random, sys
kind, out = sys.argv[1], sys.argv[2]
rng = random.Random(7)
if kind == "twin":
    data = rng.randbytes(24 * 1024)
    for name in ("icon-a.ico", "icon-b.ico"):
        open(f"{out}/{name}", "wb").write(data)
else:
    pool = [rng.randbytes(48) for _ in range(400)]
    open(f"{out}/units.bin", "wb").write(b"".join(rng.choice(pool) for _ in range(3 * 1024 * 1024 // 48)))
PY
  tar --format=pax --sort=name --mtime=@1700000000 --pax-option=delete=atime,delete=ctime \
    -C "$dir" -cf - c
}

echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
printf '%-12s %14s %14s %14s %9s\n' stream "tar bytes" ours "level 9 only" cost
row() {
  read -r tar_bytes ours level9
  awk -v n="$1" -v t="$tar_bytes" -v o="$ours" -v l="$level9" \
    'BEGIN { printf "%-12s %14d %14d %14d %+8.3f%%\n", n, t, o, l, (o - l) * 100 / l }'
}
for profile in $PROFILES; do
  stream_of "$profile" | "$TOOLS/after" | row "$profile"
done
for name in twin units48; do
  case_stream "$name" | "$TOOLS/after" | row "$name"
done

if [ -n "$BEFORE_DIR" ]; then
  stream_of game-heavy >"$TOOLS/game-heavy.tar"
  : >"$TOOLS/times"
  for round in $(seq "$RUNS"); do
    for build in before after; do
      echo "$build $("$TOOLS/$build" --time <"$TOOLS/game-heavy.tar")" >>"$TOOLS/times"
    done
    echo "round $round done (load average $(cut -d" " -f1-3 /proc/loadavg))"
  done
  mid() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  echo "packing the game-heavy stream, median of $RUNS rounds (wall s, CPU s, bytes):"
  for build in before after; do
    echo "$build: $(awk -v b="$build" '$1 == b { print $2 }' "$TOOLS/times" | mid) \
$(awk -v b="$build" '$1 == b { print $3 }' "$TOOLS/times" | mid) \
$(awk -v b="$build" '$1 == b { print $4; exit }' "$TOOLS/times")"
  done
  rm -f "$TOOLS/game-heavy.tar"
fi
echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
