#!/usr/bin/env bash
# A short tour: start the bundled archive server with scratch data, list its
# archives, upload a sample bottle archive by plain HTTP, and list again.
# Everything happens in a temporary directory with a private HOME, so the
# user's own settings file is never touched; all of it is removed at the end.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages
build_project

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vorlen-demo.XXXXXX")"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/home" "$WORK/tmp"

# The programs run with the scratch HOME and TMPDIR and no proxy.
vorlen_cli() {
  echo "\$ vorlen-cli $*"
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
      HOME="$WORK/home" TMPDIR="$WORK/tmp" "$BUILD_DIR/vorlen-cli/vorlen-cli" "$@"
}

start_server() {
  say "Starting the bundled archive server"
  /usr/bin/python3 "$REPO_DIR/tests/integration/archive_server.py" --quiet \
      --data-dir "$WORK/server-data" --port 0 >"$WORK/server.out" 2>"$WORK/server.log" &
  SERVER_PID=$!
  local tries=0
  until grep -q '^Listening on ' "$WORK/server.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$SERVER_PID" 2>/dev/null; then
      echo "the archive server did not start:" >&2
      cat "$WORK/server.log" >&2
      return 1
    fi
    sleep 0.1
  done
  SERVER_URL="$(sed -n 's/^Listening on //p' "$WORK/server.out")"
  echo "Server at $SERVER_URL, data in $WORK/server-data"
}

# A tiny bottle, packed as the server stores archives: one bottle directory
# with its bottle.yml, gzip-compressed tar.
make_sample_archive() {
  local bottle="$WORK/sample/Demo-Bottle"
  mkdir -p "$bottle/drive_c/users"
  printf 'Name: Demo Bottle\nArch: win64\nRunner: soda-9.0-1\nWindows: win10\nEnvironment: gaming\n' \
      >"$bottle/bottle.yml"
  echo "Hello from the demo bottle" >"$bottle/drive_c/users/readme.txt"
  SAMPLE_ARCHIVE="$WORK/sample/Demo-Bottle.tar.gz"
  tar -czf "$SAMPLE_ARCHIVE" -C "$WORK/sample" Demo-Bottle
}

step_list() {
  say "Listing the archives on the server"
  vorlen_cli --server "$SERVER_URL" list
}

step_seed() {
  say "Uploading a sample archive with a plain HTTP POST"
  make_sample_archive
  curl --noproxy '*' -sS --fail-with-body \
      -F "name=Demo Bottle" -F "bottle_name=Demo-Bottle" -F "arch=win64" \
      -F "runner=soda-9.0-1" -F "windows_version=win10" -F "tags=demo" \
      -F "file=@$SAMPLE_ARCHIVE" "$SERVER_URL/archives"
  echo
}

start_server
step_list
step_seed
step_list
say "Demo finished"
