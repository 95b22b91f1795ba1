#!/bin/bash
# A 1 GiB download whose connection the server cuts, taken up again:
# vorlen-cli resuming by itself against curl, and `curl -C -` run again
# by hand after the break.
#
#   bench/resume.sh [BUILD_DIR]
#
# For each cut (CUTS, default "0.5 0.9": the fraction of the file sent
# before the server closes the connection), each round runs
#   ours:  vorlen-cli download ID DEST         (breaks, resumes, finishes)
#   curl:  curl -o DEST URL (fails with 18), then curl -C - -o DEST URL
# both timed from the first request to the last byte; curl's pair runs in
# one shell with no pause between, as if the user retyped it at once. The
# size column is the bytes the server sent in all, from its log. Every
# downloaded file is compared with the original.
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
check_prerequisites
need cmp

CUTS=${CUTS:-0.5 0.9}
use_transfer_file

RUN=$SCRATCH/run-resume
rm -rf "$RUN"
mkdir -p "$RUN/home" "$RUN/tmp"
RESULTS=$RUN/results.txt
: >"$RESULTS"
OURS=(env HOME="$RUN/home" TMPDIR="$RUN/tmp" "$VORLEN_CLI")

# sent_since LINE: the bytes the server sent for downloads logged after
# line LINE of its log.
sent_since() {
  tail -n +"$(($1 + 1))" "$SERVER_LOG" |
    "$PYTHON" -c 'import json, sys; print(sum(json.loads(l).get("sent", 0) for l in sys.stdin if l.startswith("{")))'
}

check_download() {
  cmp -s "$1" "$FILE" || { echo "download $1 differs from $FILE" >&2; exit 1; }
  rm -f "$1"
}

echo "vorlen-cli: $VORLEN_CLI"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
echo "file: $FILE ($SIZE bytes), cuts: $CUTS, rounds: $RUNS"
"${OURS[@]}" --help >/dev/null 2>&1
cat "$FILE" >/dev/null

for cut in $CUTS; do
  start_server "$DATA" --cut-at "$cut"
  ID=$(first_archive_id)
  for round in $(seq "$RUNS"); do
    echo "cut at $cut, round $round"
    mark=$(wc -l <"$SERVER_LOG")
    measure "ours-$cut" "${OURS[@]}" --server "$URL" download "$ID" "$RUN/ours.bin"
    note_size "ours-$cut" "$(sent_since "$mark")"
    check_download "$RUN/ours.bin"
    mark=$(wc -l <"$SERVER_LOG")
    measure "curl-$cut" bash -c '
      curl -sS -o "$1" "$2" 2>/dev/null
      status=$?
      [ "$status" = 18 ] || { echo "curl ended with $status, not 18 (partial file)" >&2; exit 1; }
      curl -sS -C - -o "$1" "$2"' _ "$RUN/curl.bin" "$URL/archives/$ID/download"
    note_size "curl-$cut" "$(sent_since "$mark")"
    check_download "$RUN/curl.bin"
  done
  stop_server
done

echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "median of $RUNS rounds, $MIB MiB over 127.0.0.1 ($(nproc) cores); size = MiB the server sent"
table_head ours curl
for cut in $CUTS; do
  table_row "cut at $cut" "ours-$cut" "curl-$cut"
done
rm -rf "$RUN"
