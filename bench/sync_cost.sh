#!/bin/bash
# The cost of making an install durable: a bench bottle installed by two
# builds, one that flushes the new tree to disk before the swap and one that
# does not, in alternating rounds.
#
#   PROFILES='prefix small' bench/sync_cost.sh BUILD_WITH_FLUSH BUILD_WITHOUT_FLUSH
#
# PROFILES defaults to the prefix bottle alone.
# BUILD_WITHOUT_FLUSH is a build of the same sources with the body of
# sync_tree (client/install/bottle_swap.cc) removed; nothing else differs.
# The Bottles directory and TMPDIR are on the scratch directory's file
# system, so the extraction writes where the flush reaches. The page cache
# is flushed (sync) before every round, so no round pays for another's
# writes. Median of RUNS rounds (default 3).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_WITH_FLUSH BUILD_WITHOUT_FLUSH" >&2; exit 1; }
WITHOUT=$(cd "$2" && pwd)/vorlen-cli/vorlen-cli
source "$(dirname "$0")/lib.sh" "$1"
check_prerequisites
[ -x "$WITHOUT" ] || { echo "missing $WITHOUT" >&2; exit 1; }
WITH=$VORLEN_CLI

RUN=$SCRATCH/run-sync-cost
rm -rf "$RUN"
mkdir -p "$RUN/home"
RESULTS=$RUN/results.txt
: >"$RESULTS"

PROFILES=${PROFILES:-prefix}
check_profiles
: >"$RUN/table.txt"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
for profile in $PROFILES; do
  use_profile "$profile"
  start_server "$SERVE"
  env HOME="$RUN/home" "$WITH" --server "$URL" list >/dev/null 2>&1 # creates the settings file
  cat "$ARCHIVE" >/dev/null # served from the page cache in every round
  for round in $(seq "$RUNS"); do
    echo "$profile, round $round"
    for variant in with without; do
      program=$WITH
      [ "$variant" = without ] && program=$WITHOUT
      rm -rf "$RUN/$variant"
      mkdir -p "$RUN/$variant/tmp"
      measure "$profile/$variant" env HOME="$RUN/home" TMPDIR="$RUN/$variant/tmp" \
        "$program" --server "$URL" install "$DISPLAY_NAME" --bottles-dir "$RUN/$variant/bottles"
      grep -qx "Installed bottle '$BOTTLE' to $RUN/$variant/bottles/$BOTTLE" "$SCRATCH/cmd.out"
    done
    rm -rf "$RUN/with" "$RUN/without"
  done
  stop_server
  {
    echo "$profile bottle ($(stat -c %s "$ARCHIVE") bytes archived)"
    for variant in with without; do
      printf "  %-12s %8.2f %8.2f %8.1f\n" "$variant flush" "$(median "$profile/$variant" 2)" \
        "$(median "$profile/$variant" 4)" "$(median "$profile/$variant" 3)"
    done
  } >>"$RUN/table.txt"
done
echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "install, median of $RUNS rounds"
printf "  %-12s %8s %8s %8s\n" "" "wall s" "cpu s" "RSS MiB"
cat "$RUN/table.txt"
rm -rf "$RUN"
