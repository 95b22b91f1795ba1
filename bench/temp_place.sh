#!/bin/bash
# Install of a bench bottle with the working area in three places, side by
# side in one run (root: it mounts tmpfs file systems):
#
#   VORLEN_BENCH_DIR=/var/tmp/vorlen-bench [PROFILES='half-random'] [TMP_SIZE=12g] \
#     bench/temp_place.sh [BUILD_DIR]
#
#   disk:    TMPDIR on the disk that holds the Bottles directory;
#   ram-tmp: /tmp a tmpfs of TMP_SIZE (half the RAM, as Fedora, Arch,
#            openSUSE and Debian 13 mount it) in a mount namespace of the
#            install's own, and TMPDIR, TEMP and TMP unset;
#   tmpdir-ram: TMPDIR on a tmpfs, so the tree is copied across file systems.
# Each round runs the three; the table gives the median wall time, CPU time
# and peak RSS, and for ram-tmp the peak of what the tmpfs on /tmp held
# (sampled every 100 ms inside the namespace).
# Targets: ram-tmp at most 1.05x disk, with under 64 MiB held by /tmp;
# tmpdir-ram at most 1.15x disk.
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
check_prerequisites
[ "$(id -u)" -eq 0 ] || { echo "temp_place.sh mounts tmpfs file systems: run it as root" >&2; exit 1; }
PROFILES=${PROFILES:-half-random}
check_profiles
TMP_SIZE=${TMP_SIZE:-12g}
case "$SCRATCH/" in
  /tmp/*) echo "the ram-tmp install hides /tmp: set VORLEN_BENCH_DIR outside it" >&2; exit 1 ;;
esac

RUN=$SCRATCH/run-temp-place
if mountpoint -q "$RUN/ram" 2>/dev/null; then umount "$RUN/ram"; fi
rm -rf "$RUN"
mkdir -p "$RUN/home" "$RUN/ram"
RESULTS=$RUN/results.txt
: >"$RESULTS"
mount -t tmpfs -o size="$TMP_SIZE" tmpfs "$RUN/ram"
cleanup() {
  stop_server
  umount "$RUN/ram" 2>/dev/null || true
}
trap cleanup EXIT

# Runs the install with a tmpfs on /tmp and no temporary-directory variable;
# a sampler records the most the tmpfs held in $PEAK_FILE.
RAM_TMP_INSTALL='
mount -t tmpfs -o size="$TMP_SIZE" tmpfs /tmp || exit 97
( peak=0
  while :; do
    used=$(( $(stat -f -c "(%b-%f)*%S" /tmp) ))
    [ "$used" -gt "$peak" ] && { peak=$used; echo "$peak" >"$PEAK_FILE"; }
    sleep 0.1
  done ) &
sampler=$!
echo 0 >"$PEAK_FILE"
"$@"
status=$?
kill $sampler
exit $status
'

# install_as LABEL [ENV...] -- PROGRAM...: one measured install into
# $RUN/LABEL/bottles, its output checked.
install_as() {
  local label=$1
  shift
  rm -rf "$RUN/$label" && mkdir -p "$RUN/$label"
  measure "$profile/$label" "$@" --server "$URL" install "$DISPLAY_NAME" --bottles-dir "$RUN/$label/bottles"
  grep -qx "Installed bottle '$BOTTLE' to $RUN/$label/bottles/$BOTTLE" "$SCRATCH/cmd.out" || {
    echo "unexpected install output:" >&2; cat "$SCRATCH/cmd.out" >&2; exit 1; }
  rm -rf "$RUN/$label"
}

echo "vorlen-cli: $VORLEN_CLI"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
for profile in $PROFILES; do
  use_profile "$profile"
  start_server "$SERVE"
  trap cleanup EXIT # start_server sets its own
  size=$(stat -c %s "$ARCHIVE")
  echo "$profile: server $URL, archive $ARCHIVE ($size bytes), rounds: $RUNS"
  env HOME="$RUN/home" "$VORLEN_CLI" --server "$URL" list >/dev/null 2>&1 # creates the settings file
  cat "$ARCHIVE" >/dev/null # served from the page cache in every round
  for round in $(seq "$RUNS"); do
    echo "round $round"
    mkdir -p "$RUN/disk-tmp"
    install_as disk env HOME="$RUN/home" TMPDIR="$RUN/disk-tmp" "$VORLEN_CLI"
    install_as ram-tmp env -u TMPDIR -u TEMP -u TMP HOME="$RUN/home" TMP_SIZE="$TMP_SIZE" \
      PEAK_FILE="$RUN/peak" unshare --mount --propagation private sh -c "$RAM_TMP_INSTALL" sh "$VORLEN_CLI"
    echo "$profile/ram-tmp:temp $(cat "$RUN/peak")" >>"$RESULTS"
    printf "  %-24s %8.1f MiB held by /tmp at most\n" "$profile/ram-tmp" \
      "$(awk -v b="$(cat "$RUN/peak")" 'BEGIN { print b / 1048576 }')"
    install_as tmpdir-ram env HOME="$RUN/home" TMPDIR="$RUN/ram" "$VORLEN_CLI"
    [ -z "$(ls -A "$RUN/ram")" ] || { echo "the working area was left in $RUN/ram" >&2; exit 1; }
  done
  stop_server
done

echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "install by working area, median of $RUNS rounds over 127.0.0.1 ($(nproc) cores)"
table_head disk ram-tmp tmpdir-ram
for profile in $PROFILES; do
  # The table's ratios are the disk's time to each other place's; the
  # line after it gives each place's time to the disk's.
  table_row "$profile" "$profile/disk" "$profile/ram-tmp" "$profile/tmpdir-ram"
  disk=$(median "$profile/disk" 2)
  echo "$profile: ram-tmp $(awk -v a="$(median "$profile/ram-tmp" 2)" -v d="$disk" \
    'BEGIN { printf "%.2fx", a / d }') the disk's time, tmpdir-ram $(awk -v a="$(median "$profile/tmpdir-ram" 2)" \
    -v d="$disk" 'BEGIN { printf "%.2fx", a / d }')"
  echo "$profile: /tmp held at most $(awk -v b="$(median "$profile/ram-tmp:temp" 2)" \
    'BEGIN { printf "%.1f MiB", b / 1048576 }') (median of rounds) during the ram-tmp installs"
done
