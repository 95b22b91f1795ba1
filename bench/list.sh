#!/bin/bash
# Time and peak memory of `vorlen-cli list` over long archive lists.
#
#   bench/list.sh [BUILD_DIR]
#
# Lists of 10,000, 100,000 and 1,000,000 records of about 200 bytes each
# (so 100,000 records are about 20 MB of JSON), and 20 MB of empty records
# ("[{},{},...]", which `list` refuses at the first record), each served by
# a small server on 127.0.0.1 and listed RUNS times (default 3) under
# /usr/bin/time -v. The table gives the median wall time and peak RSS.
# Target: peak RSS under 96 MiB for 100,000 records and for the empty ones.
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
check_prerequisites

DATA=$SCRATCH/cache/list
mkdir -p "$DATA"
make_list() {
  local file=$DATA/$1.json
  [ -s "$file" ] && return
  echo "making $file (once)"
  "$PYTHON" - "$1" "$file.part" <<'PY'
import json, sys
kind, path = sys.argv[1], sys.argv[2]
with open(path, "w") as out:
    if kind == "empty-20MB":
        out.write("[" + ",".join(["{}"] * ((20 * 1048576 - 2) // 3)) + "]")
    else:
        count = int(kind)
        out.write("[")
        for i in range(count):
            record = {"id": i + 1, "name": "Game number %d" % i, "bottle_name": "game-%d" % i,
                      "description": "A saved bottle with settings", "tags": "gog,rpg",
                      "arch": "win64", "runner": "soda-9.0-1", "windows_version": "win10",
                      "size_bytes": 1234567890 + i}
            out.write(("," if i else "") + json.dumps(record))
        out.write("]")
PY
  mv "$file.part" "$file"
}

# Serves the file given as its argument for every GET; prints its port.
SERVE_FILE='
import http.server, sys
body = open(sys.argv[1], "rb").read()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
'

RUN=$SCRATCH/run-list
rm -rf "$RUN"
mkdir -p "$RUN/home" "$RUN/tmp"
RESULTS=$RUN/results.txt
: >"$RESULTS"
SERVER_PID=
trap stop_server EXIT
for list in 10000 100000 1000000 empty-20MB; do
  make_list "$list"
  stop_server
  "$PYTHON" -c "$SERVE_FILE" "$DATA/$list.json" >"$SCRATCH/list.port" &
  SERVER_PID=$!
  for _ in $(seq 200); do [ -s "$SCRATCH/list.port" ] && break; sleep 0.05; done
  URL=http://127.0.0.1:$(head -n 1 "$SCRATCH/list.port")
  expected=0
  [ "$list" = empty-20MB ] && expected=1
  for _ in $(seq "$RUNS"); do
    measure "$list" bash -c '"$@" >/dev/null 2>&1; [ $? = '"$expected"' ]' _ \
      env HOME="$RUN/home" TMPDIR="$RUN/tmp" "$VORLEN_CLI" --server "$URL" list
  done
done

printf '\n| List | JSON (MB) | wall (s) | CPU (s) | peak RSS (MiB) |\n|---|---|---|---|---|\n'
for list in 10000 100000 1000000 empty-20MB; do
  printf '| %s | %.1f | %s | %s | %s |\n' "$list" \
    "$(stat -c %s "$DATA/$list.json" | awk '{ print $1 / 1048576 }')" \
    "$(median "$list" 2)" "$(median "$list" 4)" "$(median "$list" 3)"
done
