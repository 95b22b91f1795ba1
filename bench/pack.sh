#!/bin/bash
# Packing and upload of a bottle over loopback: vorlen-cli's upload wizard
# against tar | gzip -9 + curl and tar | pigz -9 -p 2 + curl.
#
#   PROFILES='game-heavy prefix' bench/pack.sh [BUILD_DIR]
#
# For each profile (default: game-heavy, half-random and prefix), each round
# runs, under /usr/bin/time -v:
#   vorlen-cli wizard-upload, answering the bottle number and Enter to the
#     four prompts (a private HOME whose settings file names the loopback
#     server and a Bottles directory holding only the bench bottle; a
#     private TMPDIR for the packed archive);
#   bash -c 'tar --format=pax -cf - -C BOTTLES BOTTLE | gzip -9 >f &&
#     curl -sS -H "Expect:" -F name=bench -F file=@f URL/archives';
#   the same with pigz -9 -p 2 in place of gzip -9.
# The size is the archive's: for the wizard, the file part of the form the
# server received (it logs every upload); for the pairs, the file f.
# The table gives the medians of RUNS rounds (default 3) and the ratio of
# our time to each pair's, and the ratio of our size to gzip -9's.
# Targets: for the game-heavy bottle at most 0.1x the time of tar | gzip -9
# and 0.2x that of tar | pigz -9 -p 2; for the prefix bottle 0.2x and 0.45x;
# never more than 0.1% larger than gzip -9's archive; peak RSS under 128 MiB.
# Afterwards the wizard runs once more against a server that keeps the
# upload, and the archive it sent is unpacked and compared with the bottle.
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
check_prerequisites
need pigz
PROFILES=${PROFILES:-game-heavy half-random prefix}
check_profiles

RUN=$SCRATCH/run-pack
rm -rf "$RUN"
mkdir -p "$RUN"
RESULTS=$RUN/results.txt
: >"$RESULTS"
printf '1\n\n\n\n\n' >"$RUN/answers" # the first bottle; every default

# upload_field NAME: a field of the server's log line of the last upload.
upload_field() {
  tail -n 1 "$SERVER_LOG" | "$PYTHON" -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"
}

# run_wizard LABEL: runs the upload wizard (measured when LABEL is given)
# and checks its result line and that it left no archive behind.
run_wizard() {
  local label=$1
  rm -rf "${RUN:?}/home" "${RUN:?}/tmp"
  mkdir -p "$RUN/home" "$RUN/tmp"
  printf '[vorlen]\nserver = %s\nbottles_dir = %s\n' "$URL" "$BOTTLES" >"$RUN/home/.vorlen.conf"
  local wizard=(env HOME="$RUN/home" TMPDIR="$RUN/tmp" "$VORLEN_CLI" wizard-upload)
  if [ -n "$label" ]; then
    measure "$label" "${wizard[@]}" <"$RUN/answers"
  else
    "${wizard[@]}" <"$RUN/answers" >"$SCRATCH/cmd.out" 2>"$SCRATCH/cmd.err" || {
      echo "wizard-upload failed:" >&2; cat "$SCRATCH/cmd.out" "$SCRATCH/cmd.err" >&2; exit 1; }
  fi
  tail -n 1 "$SCRATCH/cmd.out" | grep -qx "Uploaded archive #[0-9]*: $DISPLAY_NAME" || {
    echo "unexpected wizard-upload output:" >&2; cat "$SCRATCH/cmd.out" >&2; exit 1; }
  [ -z "$(ls -A "$RUN/tmp")" ] || { echo "the packed archive was left in $RUN/tmp" >&2; exit 1; }
  [ "$(upload_field name)" = "$DISPLAY_NAME" ] || { echo "the server got another name" >&2; exit 1; }
}

# run_pair LABEL COMPRESSOR...: packs with tar and COMPRESSOR, uploads with
# curl, and notes the archive's size.
run_pair() {
  local label=$1 size
  shift
  rm -rf "$RUN/pair"
  mkdir -p "$RUN/pair"
  measure "$label" bash -c 'tar --format=pax -cf - -C "$1" "$2" | "${@:5}" >"$3" &&
    curl -sS -o /dev/null -H "Expect:" -F name=bench -F "file=@$3" "$4/archives"' \
    _ "$BOTTLES" "$BOTTLE" "$RUN/pair/f.tar.gz" "$URL" "$@"
  size=$(stat -c %s "$RUN/pair/f.tar.gz")
  [ "$(upload_field file_bytes)" = "$size" ] || { echo "the server got another size" >&2; exit 1; }
  note_size "$label" "$size"
  rm -rf "$RUN/pair"
}

echo "vorlen-cli: $VORLEN_CLI"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
for profile in $PROFILES; do
  use_profile "$profile"
  start_server "$SERVE"
  echo "$profile: server $URL, bottle $BOTTLES/$BOTTLE ($(du -sh --apparent-size "$BOTTLES" | cut -f1)), rounds: $RUNS"
  # The bottle is read from the page cache in every round. (GNU tar skips
  # reading files when it writes to /dev/null itself.)
  tar -cf - -C "$BOTTLES" "$BOTTLE" | cat >/dev/null

  for round in $(seq "$RUNS"); do
    echo "round $round (load average $(cut -d" " -f1-3 /proc/loadavg))"
    run_wizard "$profile/ours"
    note_size "$profile/ours" "$(upload_field file_bytes)"
    run_pair "$profile/gzip" gzip -9
    run_pair "$profile/pigz" pigz -9 -p 2
  done

  echo "checking the archive the wizard sends"
  rm -rf "$RUN/store" "$RUN/check"
  mkdir -p "$RUN/store" "$RUN/check"
  start_server "$SERVE" --store "$RUN/store"
  run_wizard ""
  stop_server
  "$PYTHON" -c '
import sys
sys.path.insert(0, sys.argv[1])
from loopback_server import FILE_PART
with open(sys.argv[2], "rb") as f:
    body = f.read()
start = FILE_PART.search(body[:65536]).end()
with open(sys.argv[3], "wb") as f:
    f.write(body[start:start + int(sys.argv[4])])
' "$BENCH_SRC" "$(ls "$RUN"/store/*.body)" "$RUN/sent.tar.gz" "$(upload_field file_bytes)"
  rm -rf "$RUN/store"
  gzip -t "$RUN/sent.tar.gz"
  [ "$(tar -tzf "$RUN/sent.tar.gz" | head -n 1)" = "$BOTTLE/" ] || {
    echo "the archive does not begin with the bottle's directory" >&2; exit 1; }
  tar -xzf "$RUN/sent.tar.gz" -C "$RUN/check"
  same_tree "sent archive against the bottle" "$RUN/check/$BOTTLE" "$BOTTLES/$BOTTLE"
  rm -rf "$RUN/check" "$RUN/sent.tar.gz"
done

echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "pack and upload, median of $RUNS rounds over 127.0.0.1 ($(nproc) cores)"
table_head ours "tar|gzip -9" "tar|pigz -9 -p 2"
profile_rows ours gzip pigz
for profile in $PROFILES; do
  echo "$profile: our archive is $(size_ratio "$profile/ours" "$profile/gzip")x the size of gzip -9's, \
$(size_ratio "$profile/ours" "$profile/pigz")x pigz -9's"
done
rm -rf "$RUN"
