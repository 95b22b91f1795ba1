#!/bin/bash
# What packing costs on a bottle at rest, two builds side by side: the
# upload wizard of BEFORE_BUILD and of BUILD_DIR, one after the other in
# every round, against the loopback server (which discards the upload).
#
#   PROFILES='game-heavy' BOTTLE_SCALE=0.2 bench/pack_at_rest.sh BEFORE_BUILD [BUILD_DIR]
#
# Every file of a bench bottle is at rest (times in the past, no writer),
# so each build reads each file once; what differs is the per-file look
# that decides whether a file might be changing. The rounds alternate the
# order of the two builds, so a slow spell of a shared machine falls on
# both. The table gives, per build, the median, lowest and highest wall
# time and the median CPU time of RUNS rounds (default 5), and the ratios
# of the medians; the load average is printed at every round. On a shared
# machine the CPU time is the steadier of the two.
set -euo pipefail
BEFORE_BUILD=$(cd "${1:?usage: pack_at_rest.sh BEFORE_BUILD [BUILD_DIR]}" && pwd)
shift
RUNS=${RUNS:-5}
source "$(dirname "$0")/lib.sh" "$@"
check_prerequisites
BEFORE_CLI=$BEFORE_BUILD/vorlen-cli/vorlen-cli
[ -x "$BEFORE_CLI" ] || { echo "missing $BEFORE_CLI" >&2; exit 1; }
PROFILES=${PROFILES:-game-heavy}

RUN=$SCRATCH/run-pack-at-rest
rm -rf "$RUN"
mkdir -p "$RUN"
RESULTS=$RUN/results.txt
: >"$RESULTS"
printf '1\n\n\n\n\n' >"$RUN/answers" # the first bottle; every default

# run_wizard LABEL CLI: packs and uploads the bench bottle with CLI's upload
# wizard, measured as LABEL, and checks its result line.
run_wizard() {
  local label=$1 cli=$2
  rm -rf "${RUN:?}/home" "${RUN:?}/tmp"
  mkdir -p "$RUN/home" "$RUN/tmp"
  printf '[vorlen]\nserver = %s\nbottles_dir = %s\n' "$URL" "$BOTTLES" >"$RUN/home/.vorlen.conf"
  measure "$label" env HOME="$RUN/home" TMPDIR="$RUN/tmp" "$cli" wizard-upload <"$RUN/answers"
  tail -n 1 "$SCRATCH/cmd.out" | grep -qx "Uploaded archive #[0-9]*: $DISPLAY_NAME" || {
    echo "unexpected wizard-upload output:" >&2; cat "$SCRATCH/cmd.out" >&2; exit 1; }
}

# spread LABEL: the lowest and highest wall time of LABEL's rounds.
spread() {
  awk -v label="$1" '$1 == label { if (n++ == 0 || $2 < lo) lo = $2; if ($2 > hi) hi = $2 }
    END { printf "%.2f-%.2f", lo, hi }' "$RESULTS"
}

echo "before: $BEFORE_CLI"
echo "after:  $VORLEN_CLI"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
for profile in $PROFILES; do
  use_profile "$profile"
  start_server "$SERVE"
  echo "$profile: bottle $BOTTLES/$BOTTLE ($(du -sh --apparent-size "$BOTTLES" | cut -f1)), rounds: $RUNS"
  tar -cf - -C "$BOTTLES" "$BOTTLE" | cat >/dev/null
  for round in $(seq "$RUNS"); do
    echo "round $round (load average $(cut -d" " -f1-3 /proc/loadavg))"
    if [ $((round % 2)) -eq 1 ]; then
      run_wizard "$profile/before" "$BEFORE_CLI"
      run_wizard "$profile/after" "$VORLEN_CLI"
    else
      run_wizard "$profile/after" "$VORLEN_CLI"
      run_wizard "$profile/before" "$BEFORE_CLI"
    fi
  done
  stop_server
done
echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "pack and upload of a bottle at rest, $RUNS rounds ($(nproc) cores)"
printf "%-12s | %-28s | %-28s | %s\n" "" "before: wall s (range), cpu s" "after: wall s (range), cpu s" \
  "after/before: wall, cpu"
for profile in $PROFILES; do
  printf "%-12s | %6.2f (%s) %6.2f | %6.2f (%s) %6.2f | %.3f, %.3f\n" "$profile" \
    "$(median "$profile/before" 2)" "$(spread "$profile/before")" "$(median "$profile/before" 4)" \
    "$(median "$profile/after" 2)" "$(spread "$profile/after")" "$(median "$profile/after" 4)" \
    "$(awk -v a="$(median "$profile/after" 2)" -v b="$(median "$profile/before" 2)" 'BEGIN { print a / b }')" \
    "$(awk -v a="$(median "$profile/after" 4)" -v b="$(median "$profile/before" 4)" 'BEGIN { print a / b }')"
done
rm -rf "$RUN"
