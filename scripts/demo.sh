#!/usr/bin/env bash
# A short tour of the whole round trip on the bundled archive server: make a
# sample Bottles directory with one realistic bottle, scan it, pack and
# upload the bottle through the upload wizard (answers fed on standard
# input), list the server, download the archive, and install it into a
# second, empty Bottles directory. Everything happens in a temporary
# directory with a private HOME, so the user's own settings file and
# bottles are never touched; all of it is removed at the end.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages
# The tour runs vorlen-cli alone (and the bundled server, a Python script):
# the tests and the reduced front-end are not built for it.
say "Building vorlen-cli in $BUILD_DIR"
build_tree "$BUILD_DIR" Release vorlen-cli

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

# The programs take the scratch server and Bottles directory from a
# settings file in the scratch HOME, as a user's ~/.vorlen.conf would give them.
write_settings() {
  say "Writing the settings file"
  printf '[vorlen]\nserver = %s\nbottles_dir = %s\n' "$SERVER_URL" "$WORK/Bottles" \
      >"$WORK/home/.vorlen.conf"
  cat "$WORK/home/.vorlen.conf"
}

# One bottle laid out as Bottles keeps it: bottle.yml, registry files, a
# drive_c tree, the dosdevices links (z: points at "/"), a hard link and a
# few megabytes of game data. The end-to-end tests use the same builder.
make_sample_bottles() {
  say "Creating a sample Bottles directory"
  /usr/bin/python3 -B - "$REPO_DIR/tests/integration" "$WORK/Bottles" <<'PYTHON'
import sys
sys.path.insert(0, sys.argv[1])
from sample_bottles import make_sample_bottle
make_sample_bottle(sys.argv[2], "Demo-Bottle", name="Demo Bottle")
PYTHON
  echo "Created $WORK/Bottles/Demo-Bottle"
}

step_scan() {
  say "Scanning the local bottles"
  vorlen_cli scan-local
  say "The same scan as JSON"
  vorlen_cli scan-local --json
}

step_list() {
  say "Listing the archives on the server"
  vorlen_cli list
}

# The wizard reads its answers from standard input: bottle 1, the default
# archive and bottle names, then a description and tags of our own.
step_wizard_upload() {
  say "Packing and uploading the bottle with the upload wizard"
  local answers=$'1\n\n\nDemo backup made by scripts/demo.sh\ndemo,bottles\n'
  echo "(answers on standard input: 1, Enter, Enter, 'Demo backup made by scripts/demo.sh', 'demo,bottles')"
  vorlen_cli wizard-upload <<<"$answers" | tee "$WORK/upload.out"
  echo
  ARCHIVE_ID="$(sed -n 's/^Uploaded archive #\([0-9][0-9]*\): .*/\1/p' "$WORK/upload.out")"
  [ -n "$ARCHIVE_ID" ] || { echo "the upload reported no archive ID" >&2; return 1; }
  echo "Temporary archives left behind: $(find "$WORK/tmp" -mindepth 1 | wc -l)"
}

step_download() {
  say "Downloading archive #$ARCHIVE_ID"
  mkdir -p "$WORK/downloads"
  vorlen_cli download "$ARCHIVE_ID" "$WORK/downloads/"
  ls -la "$WORK/downloads"
  echo "First entries of the archive:"
  tar -tzvf "$WORK"/downloads/*.tar.gz | sed -n 1,6p
}

step_install() {
  say "Installing the bottle into an empty Bottles directory"
  vorlen_cli install Demo-Bottle --bottles-dir "$WORK/Restored"
  ls -la "$WORK/Restored/Demo-Bottle" "$WORK/Restored/Demo-Bottle/dosdevices"
  if diff -r --no-dereference "$WORK/Bottles/Demo-Bottle" "$WORK/Restored/Demo-Bottle"; then
    echo "The installed bottle matches the original file for file."
  else
    echo "The installed bottle differs from the original." >&2
    return 1
  fi
}

start_server
write_settings
make_sample_bottles
step_scan
step_list
step_wizard_upload
step_list
step_download
step_install
say "Demo finished; removing $WORK"
