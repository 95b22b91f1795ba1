#!/bin/bash
# Upload and download of a 1 GiB archive over loopback: vorlen-cli against curl.
#
#   bench/transfer.sh [BUILD_DIR]
#
# Each round runs, one after another, the upload by vorlen-cli and by curl,
# then the download by vorlen-cli and by curl, every command under
# /usr/bin/time -v. The table gives the median wall time and peak RSS of
# RUNS rounds (default 3) and the ratio of our time to curl's.
# Targets: each direction within 1.1x curl's time; our peak RSS under 32 MiB.
# The 1 GiB file is made once and kept in $VORLEN_BENCH_DIR/cache.
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
check_prerequisites

use_transfer_file

RUN=$SCRATCH/run-transfer
rm -rf "$RUN"
mkdir -p "$RUN/home" "$RUN/tmp"
RESULTS=$RUN/results.txt
: >"$RESULTS"
start_server "$DATA"
# The archive's ID as the server lists it.
ID=$(first_archive_id)

OURS=(env HOME="$RUN/home" TMPDIR="$RUN/tmp" "$VORLEN_CLI" --server "$URL")
check_size() {
  local got
  got=$(stat -c %s "$1")
  [ "$got" = "$SIZE" ] || { echo "download $1 has $got bytes, expected $SIZE" >&2; exit 1; }
  rm -f "$1"
}

echo "vorlen-cli: $VORLEN_CLI"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
echo "server: $URL, file: $FILE ($SIZE bytes), rounds: $RUNS"
"${OURS[@]}" list >/dev/null 2>&1   # first run: creates the settings file in the private HOME
cat "$FILE" >/dev/null # the file is read from the page cache in every round

for round in $(seq "$RUNS"); do
  echo "round $round"
  measure upload-ours "${OURS[@]}" upload "$FILE" --name bench
  note_size upload-ours "$SIZE"
  grep -q '^Uploaded archive #[0-9]*: bench$' "$SCRATCH/cmd.out" || {
    echo "unexpected upload output:" >&2; cat "$SCRATCH/cmd.out" >&2; exit 1; }
  measure upload-curl curl -sS -o /dev/null -H 'Expect:' -F name=bench -F "file=@$FILE" "$URL/archives"
  note_size upload-curl "$SIZE"
  measure download-ours "${OURS[@]}" download "$ID" "$RUN/ours.bin"
  check_size "$RUN/ours.bin"
  note_size download-ours "$SIZE"
  measure download-curl curl -sS -o "$RUN/curl.bin" "$URL/archives/$ID/download"
  check_size "$RUN/curl.bin"
  note_size download-curl "$SIZE"
done
stop_server

echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "median of $RUNS rounds, $MIB MiB over 127.0.0.1 ($(nproc) cores)"
table_head ours curl
table_row upload upload-ours upload-curl
table_row download download-ours download-curl
rm -rf "$RUN"
