#!/bin/bash
# Upload and download of a 1 GiB archive over loopback: vorlen-cli against curl,
# against two servers in turn.
#
#   bench/transfer.sh [BUILD_DIR]
#
# Servers: the bundled loopback_server.py (Python, reads an upload in 4 MiB
# pieces) and nginx (bench/nginx.conf.in: reads an upload in 4 KiB pieces
# and drops it, sends a download with sendfile), when nginx is installed;
# SERVERS="bundled nginx" chooses. For each server, each round runs, one
# after another, the upload by vorlen-cli and by curl, then the download by
# vorlen-cli and by curl, every command under /usr/bin/time -v. The table
# gives the medians of RUNS rounds (default 3): wall time, CPU time (user +
# system), peak RSS, and the ratio of our wall time to curl's.
# Targets: each direction within 1.0x curl's time against nginx and within
# 1.1x against the bundled server; our peak RSS under 32 MiB.
# The 1 GiB file is made once and kept in $VORLEN_BENCH_DIR/cache.
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
check_prerequisites

if [ -z "${SERVERS:-}" ]; then
  SERVERS=bundled
  command -v nginx >/dev/null && SERVERS+=" nginx"
fi
for server in $SERVERS; do
  case $server in
    bundled) ;;
    nginx) need nginx ;;
    *) echo "unknown server: $server (bundled or nginx)" >&2; exit 1 ;;
  esac
done

use_transfer_file

RUN=$SCRATCH/run-transfer
rm -rf "$RUN"
mkdir -p "$RUN/home" "$RUN/tmp"
RESULTS=$RUN/results.txt
: >"$RESULTS"

OURS=(env HOME="$RUN/home" TMPDIR="$RUN/tmp" "$VORLEN_CLI")
check_size() {
  local got
  got=$(stat -c %s "$1")
  [ "$got" = "$SIZE" ] || { echo "download $1 has $got bytes, expected $SIZE" >&2; exit 1; }
  rm -f "$1"
}

echo "vorlen-cli: $VORLEN_CLI"
echo "load at start: $(uptime)"
echo "file: $FILE ($SIZE bytes), rounds: $RUNS, servers: $SERVERS${BENCH_CHRT:+, chrt $BENCH_CHRT}"
"${OURS[@]}" list >/dev/null 2>&1 || true  # first run: creates the settings file in the private HOME
cat "$FILE" >/dev/null # the file is read from the page cache in every round

for server in $SERVERS; do
  if [ "$server" = nginx ]; then
    start_nginx "$FILE"
  else
    start_server "$DATA"
  fi
  # The archive's ID as the server lists it.
  ID=$(first_archive_id)
  echo "server $server: $URL"
  for round in $(seq "$RUNS"); do
    echo "round $round"
    measure "$server/upload-ours" "${OURS[@]}" --server "$URL" upload "$FILE" --name bench
    note_size "$server/upload-ours" "$SIZE"
    grep -q '^Uploaded archive #[0-9]*: bench$' "$SCRATCH/cmd.out" || {
      echo "unexpected upload output:" >&2; cat "$SCRATCH/cmd.out" >&2; exit 1; }
    measure "$server/upload-curl" curl -sS -o /dev/null -H 'Expect:' -F name=bench -F "file=@$FILE" "$URL/archives"
    note_size "$server/upload-curl" "$SIZE"
    measure "$server/download-ours" "${OURS[@]}" --server "$URL" download "$ID" "$RUN/ours.bin"
    check_size "$RUN/ours.bin"
    note_size "$server/download-ours" "$SIZE"
    measure "$server/download-curl" curl -sS -o "$RUN/curl.bin" "$URL/archives/$ID/download"
    check_size "$RUN/curl.bin"
    note_size "$server/download-curl" "$SIZE"
  done
  stop_server
done

echo "load at end: $(uptime)"
echo
echo "median of $RUNS rounds, $MIB MiB over 127.0.0.1 ($(nproc) cores)"
table_head ours curl
for server in $SERVERS; do
  echo "server $server:"
  table_row upload "$server/upload-ours" "$server/upload-curl"
  table_row download "$server/download-ours" "$server/download-curl"
done
rm -rf "$RUN"
