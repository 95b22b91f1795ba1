#!/bin/bash
# Install of a 1 GB bottle over loopback: vorlen-cli against curl + tar.
#
#   bench/install.sh [BUILD_DIR]
#
# Each round runs
#   vorlen-cli --server URL install 'Bench Game' --bottles-dir DIR
# (fresh DIR, private HOME and TMPDIR) and then, in one `bash -c`,
#   curl -sS -o a.tar.gz URL/archives/ID/download && tar -xzf a.tar.gz -C DIR2
# both under /usr/bin/time -v. The table gives the median wall time and peak
# RSS of RUNS rounds (default 3) and the ratio of our time to the pair's.
# Target: ours within 1.3x of the pair's time.
# Afterwards the phases are timed once on their own, to show where the time
# goes: the download, a listing pass `tar -tzf` (GNU gzip inflating), the
# extraction `tar -xzf`, and one inflate pass with zlib, the library under
# libarchive, which is what our check of every member costs on top of the
# extraction.
# The bottle and its archive are built once and kept in $VORLEN_BENCH_DIR/cache.
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
check_prerequisites

SCALE=${BOTTLE_SCALE:-1.0} # a smaller bottle for a quick trial of the script
DATA=$SCRATCH/cache/install-$SCALE
ARCHIVE=$DATA/bench-game.tar.gz
if [ ! -f "$ARCHIVE" ]; then
  echo "building the bench bottle and its archive (once)"
  rm -rf "$DATA"
  mkdir -p "$DATA/src"
  "$PYTHON" "$BENCH_SRC/make_bottle.py" "$DATA/src" --scale "$SCALE"
  # Names sorted and atime/ctime left out, so the archive is the same every time.
  tar --format=pax --sort=name --pax-option=delete=atime,delete=ctime \
    -C "$DATA/src" -czf "$ARCHIVE.part" Bench-Game
  mv "$ARCHIVE.part" "$ARCHIVE"
  rm -rf "$DATA/src"
  # Two small archives listed before the bench one, as on a real server.
  printf 'x' | gzip >"$DATA/other-1.tar.gz"
  printf 'y' | gzip >"$DATA/other-2.tar.gz"
  cat >"$DATA/archives.json" <<'EOF'
[
  {"file": "other-1.tar.gz", "id": 3, "name": "Office", "bottle_name": "Office", "arch": "win32", "runner": "caffe-7.20"},
  {"file": "other-2.tar.gz", "id": 5, "name": "Launcher", "bottle_name": "Launcher", "arch": "win64", "runner": "soda-9.0-1"},
  {"file": "bench-game.tar.gz", "id": 7, "name": "Bench Game", "bottle_name": "Bench-Game", "arch": "win64", "runner": "soda-9.0-1"}
]
EOF
fi
ID=7
BOTTLE=Bench-Game

RUN=$SCRATCH/run-install
rm -rf "$RUN"
mkdir -p "$RUN/home"
RESULTS=$RUN/results.txt
: >"$RESULTS"
start_server "$DATA"

# One line per entry: type, mode, size, link count, link target, mtime, path.
tree_listing() {
  (cd "$1" && find . -printf '%y %m %s %n %l %TY-%Tm-%Td_%TH:%TM:%.2TS %p\n' | sort -k7)
}

echo "vorlen-cli: $VORLEN_CLI"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
echo "server: $URL, archive: $ARCHIVE ($(stat -c %s "$ARCHIVE") bytes), rounds: $RUNS"
env HOME="$RUN/home" "$VORLEN_CLI" --server "$URL" list >/dev/null 2>&1 # creates the settings file
cat "$ARCHIVE" >/dev/null # served from the page cache in every round

for round in $(seq "$RUNS"); do
  echo "round $round"
  rm -rf "$RUN/ours" "$RUN/pair"
  mkdir -p "$RUN/ours/tmp" "$RUN/pair/bottles"
  measure install-ours env HOME="$RUN/home" TMPDIR="$RUN/ours/tmp" \
    "$VORLEN_CLI" --server "$URL" install 'Bench Game' --bottles-dir "$RUN/ours/bottles"
  grep -qx "Installed bottle '$BOTTLE' to $RUN/ours/bottles/$BOTTLE" "$SCRATCH/cmd.out" || {
    echo "unexpected install output:" >&2; cat "$SCRATCH/cmd.out" >&2; exit 1; }
  [ -z "$(ls -A "$RUN/ours/tmp")" ] || { echo "the working area was left in $RUN/ours/tmp" >&2; exit 1; }
  measure install-curl bash -c 'curl -sS -o "$1/a.tar.gz" "$2" && tar -xzf "$1/a.tar.gz" -C "$1/bottles"' \
    _ "$RUN/pair" "$URL/archives/$ID/download"
  if [ "$round" = 1 ]; then
    if ! diff <(tree_listing "$RUN/ours/bottles/$BOTTLE") <(tree_listing "$RUN/pair/bottles/$BOTTLE") \
        >"$RUN/tree.diff"; then
      echo "WARNING: the installed tree differs from tar's extraction:" >&2
      head -n 20 "$RUN/tree.diff" >&2
    else
      echo "  the installed tree matches tar's extraction (types, modes, sizes, links, times)"
    fi
  fi
done

echo "phases, once each"
rm -rf "$RUN/ours" "$RUN/pair"
mkdir -p "$RUN/pair/bottles"
measure phase-download curl -sS -o "$RUN/pair/a.tar.gz" "$URL/archives/$ID/download"
measure phase-list bash -c 'tar -tzf "$1" >/dev/null' _ "$RUN/pair/a.tar.gz"
measure phase-zlib "$PYTHON" -c '
import sys, zlib
inflater = zlib.decompressobj(31)
with open(sys.argv[1], "rb") as f:
    while piece := f.read(1 << 20):
        inflater.decompress(piece)
' "$RUN/pair/a.tar.gz"
measure phase-extract tar -xzf "$RUN/pair/a.tar.gz" -C "$RUN/pair/bottles"
stop_server

echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "median of $RUNS rounds, $(du -sh --apparent-size "$RUN/pair/bottles" | cut -f1) bottle \
($(find "$RUN/pair/bottles" | wc -l) entries) over 127.0.0.1 ($(nproc) cores)"
table_head curl+tar
table_row install install-ours install-curl
echo "phases, wall s (cpu s): download $(median phase-download 2) ($(median phase-download 4)), \
tar -tzf $(median phase-list 2) ($(median phase-list 4)), tar -xzf $(median phase-extract 2) \
($(median phase-extract 4)), one zlib inflate pass $(median phase-zlib 2) ($(median phase-zlib 4))"
rm -rf "$RUN"
