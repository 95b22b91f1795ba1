#!/bin/bash
# Install of the bench bottles over loopback: vorlen-cli against curl + tar.
#
#   PROFILES='half-random prefix small' [BEFORE=OTHER_BUILD] bench/install.sh [BUILD_DIR]
#
# For each profile (default: all three), each round runs
#   vorlen-cli --server URL install DISPLAY_NAME --bottles-dir DIR
# (fresh DIR, private HOME and TMPDIR), the same with BEFORE's vorlen-cli
# when BEFORE names another build, and then, each in one `bash -c`,
#   durable:  curl -sS -o a.tar.gz URL && tar -xzf a.tar.gz -C DIR2 && sync -f DIR2
#   stream:   curl -sS URL | tar -xzf - -C DIR2
#   curl+tar: curl -sS -o a.tar.gz URL && tar -xzf a.tar.gz -C DIR2
# all under /usr/bin/time -v. The durable pair is the fair anchor: the
# install flushes the new tree to disk before it takes the bottle's name.
# The table gives, per profile, the median wall time, CPU time and peak RSS
# of RUNS rounds (default 3), the archive's size and the ratio of our time
# to each other command's.
# Targets: at most 0.6x the pair's time under 64 MiB for the half-random and
# prefix bottles; at most 1.0x under 32 MiB for the 100,000 small files.
# Afterwards the phases are timed once per profile, to show where the time
# goes: the download, a listing pass `tar -tzf` (GNU gzip inflating), the
# extraction `tar -xzf`, and one inflate pass with zlib.
# The bottles and their archives are built once and kept in
# $VORLEN_BENCH_DIR/cache.
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
check_prerequisites
PROFILES=${PROFILES:-half-random prefix small}
check_profiles

RUN=$SCRATCH/run-install
rm -rf "$RUN"
mkdir -p "$RUN/home"
RESULTS=$RUN/results.txt
: >"$RESULTS"
: >"$RUN/notes.txt"

BEFORE_CLI=
if [ -n "${BEFORE:-}" ]; then
  BEFORE_CLI=$(cd "$BEFORE" && pwd)/vorlen-cli/vorlen-cli
  [ -x "$BEFORE_CLI" ] || { echo "no vorlen-cli in $BEFORE" >&2; exit 1; }
fi

# install_with LABEL PROGRAM: one measured install into $RUN/LABEL, its
# output and its empty working area checked.
install_with() {
  rm -rf "$RUN/$1" && mkdir -p "$RUN/$1/tmp"
  measure "$profile/$1" env HOME="$RUN/home" TMPDIR="$RUN/$1/tmp" \
    "$2" --server "$URL" install "$DISPLAY_NAME" --bottles-dir "$RUN/$1/bottles"
  grep -qx "Installed bottle '$BOTTLE' to $RUN/$1/bottles/$BOTTLE" "$SCRATCH/cmd.out" || {
    echo "unexpected install output:" >&2; cat "$SCRATCH/cmd.out" >&2; exit 1; }
  [ -z "$(ls -A "$RUN/$1/tmp")" ] || { echo "the working area was left in $RUN/$1/tmp" >&2; exit 1; }
}

echo "vorlen-cli: $VORLEN_CLI${BEFORE_CLI:+, before: $BEFORE_CLI}"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
for profile in $PROFILES; do
  use_profile "$profile"
  start_server "$SERVE"
  size=$(stat -c %s "$ARCHIVE")
  echo "$profile: server $URL, archive $ARCHIVE ($size bytes), rounds: $RUNS"
  env HOME="$RUN/home" "$VORLEN_CLI" --server "$URL" list >/dev/null 2>&1 # creates the settings file
  cat "$ARCHIVE" >/dev/null # served from the page cache in every round

  for round in $(seq "$RUNS"); do
    echo "round $round"
    rm -rf "$RUN/ours" "$RUN/pair"
    mkdir -p "$RUN/ours/tmp" "$RUN/pair/bottles"
    install_with ours "$VORLEN_CLI"
    if [ -n "$BEFORE_CLI" ]; then
      install_with before "$BEFORE_CLI"
      rm -rf "$RUN/before"
    fi
    for anchor in durable stream; do
      rm -rf "$RUN/$anchor" && mkdir -p "$RUN/$anchor/bottles"
    done
    measure "$profile/durable" bash -c \
      'curl -sS -o "$1/a.tar.gz" "$2" && tar -xzf "$1/a.tar.gz" -C "$1/bottles" && sync -f "$1/bottles"' \
      _ "$RUN/durable" "$URL/archives/$ARCHIVE_ID/download"
    measure "$profile/stream" bash -c 'set -o pipefail; curl -sS "$2" | tar -xzf - -C "$1/bottles"' \
      _ "$RUN/stream" "$URL/archives/$ARCHIVE_ID/download"
    rm -rf "$RUN/durable" "$RUN/stream"
    measure "$profile/pair" bash -c 'curl -sS -o "$1/a.tar.gz" "$2" && tar -xzf "$1/a.tar.gz" -C "$1/bottles"' \
      _ "$RUN/pair" "$URL/archives/$ARCHIVE_ID/download"
    for label in ours before durable stream pair; do note_size "$profile/$label" "$size"; done
    if [ "$round" = 1 ]; then
      same_tree "installed bottle against tar's extraction" \
        "$RUN/ours/bottles/$BOTTLE" "$RUN/pair/bottles/$BOTTLE"
    fi
  done

  echo "phases, once each"
  rm -rf "$RUN/ours" "$RUN/pair"
  mkdir -p "$RUN/pair/bottles"
  measure "$profile/phase-download" curl -sS -o "$RUN/pair/a.tar.gz" "$URL/archives/$ARCHIVE_ID/download"
  measure "$profile/phase-list" bash -c 'tar -tzf "$1" >/dev/null' _ "$RUN/pair/a.tar.gz"
  measure "$profile/phase-zlib" "$PYTHON" -c '
import sys, zlib
inflater = zlib.decompressobj(31)
with open(sys.argv[1], "rb") as f:
    while piece := f.read(1 << 20):
        inflater.decompress(piece)
' "$RUN/pair/a.tar.gz"
  measure "$profile/phase-extract" tar -xzf "$RUN/pair/a.tar.gz" -C "$RUN/pair/bottles"
  phase() { echo "$1 $(median "$profile/phase-$2" 2) ($(median "$profile/phase-$2" 4))"; }
  echo "$profile: $(du -sh --apparent-size "$RUN/pair/bottles" | cut -f1) bottle \
($(find "$RUN/pair/bottles" | wc -l) entries); phases, wall s (cpu s): $(phase download download), \
$(phase "tar -tzf" list), $(phase "tar -xzf" extract), $(phase "one zlib inflate pass" zlib)" >>"$RUN/notes.txt"
  rm -rf "$RUN/pair"
  stop_server
done

echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "install, median of $RUNS rounds over 127.0.0.1 ($(nproc) cores)"
if [ -n "$BEFORE_CLI" ]; then
  table_head ours before durable stream curl+tar
  profile_rows ours before durable stream pair
else
  table_head ours durable stream curl+tar
  profile_rows ours durable stream pair
fi
cat "$RUN/notes.txt"
rm -rf "$RUN"
