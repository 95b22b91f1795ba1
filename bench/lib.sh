# shellcheck shell=bash
# Shared helpers of the benchmark scripts; sourced, not run.
#
# Settings (environment):
#   VORLEN_BUILD      build directory holding vorlen-cli/vorlen-cli
#                     (default: ../build relative to bench/, or the first argument)
#   VORLEN_BENCH_DIR  scratch directory for data and runs (default /tmp/vorlen-bench)
#   RUNS              rounds per measurement (default 3; the median is reported)
#   PYTHON            interpreter for the server (default /usr/bin/python3)
#   TRANSFER_MIB, BOTTLE_SCALE  smaller data for a quick trial (defaults 1024 and 1.0)

BENCH_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${1:-${VORLEN_BUILD:-$BENCH_SRC/../build}}
BUILD_DIR=$(cd "$BUILD_DIR" 2>/dev/null && pwd) || { echo "no build directory: ${1:-${VORLEN_BUILD:-$BENCH_SRC/../build}}" >&2; exit 1; }
VORLEN_CLI=$BUILD_DIR/vorlen-cli/vorlen-cli
SCRATCH=${VORLEN_BENCH_DIR:-/tmp/vorlen-bench}
RUNS=${RUNS:-3}
PYTHON=${PYTHON:-/usr/bin/python3}
SERVER_PID=

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
  done
}

check_prerequisites() {
  need curl tar gzip "$PYTHON"
  [ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package 'time')" >&2; exit 1; }
  [ -x "$VORLEN_CLI" ] || { echo "missing $VORLEN_CLI: build the project first" >&2; exit 1; }
  # A private HOME: the first run writes a settings file there.
  mkdir -p "$SCRATCH/check-home"
  HOME="$SCRATCH/check-home" "$VORLEN_CLI" --help >/dev/null 2>&1 || {
    echo "$VORLEN_CLI --help failed: the front-end is not built yet" >&2; exit 1; }
}

# Starts the loopback server on DATA_DIR and sets URL; stopped on exit.
start_server() {
  local data_dir=$1 port_file=$SCRATCH/server.port
  rm -f "$port_file"
  "$PYTHON" "$BENCH_SRC/loopback_server.py" "$data_dir" >"$port_file" 2>"$SCRATCH/server.log" &
  SERVER_PID=$!
  trap stop_server EXIT
  for _ in $(seq 100); do
    [ -s "$port_file" ] && break
    sleep 0.05
  done
  [ -s "$port_file" ] || { echo "the loopback server did not start" >&2; cat "$SCRATCH/server.log" >&2; exit 1; }
  URL=http://127.0.0.1:$(head -n 1 "$port_file")
}

stop_server() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
  fi
}

# measure LABEL CMD...: runs CMD under /usr/bin/time -v, appends
# "LABEL wall_s peak_MiB cpu_s" to $RESULTS and fails when CMD fails.
measure() {
  local label=$1 report=$SCRATCH/time.out
  shift
  sync
  if ! /usr/bin/time -v -o "$report" "$@" >"$SCRATCH/cmd.out" 2>"$SCRATCH/cmd.err"; then
    echo "failed: $label" >&2
    cat "$SCRATCH/cmd.out" "$SCRATCH/cmd.err" "$report" >&2
    exit 1
  fi
  awk -v label="$label" '
    /Elapsed \(wall clock\) time/ {
      n = split($NF, p, ":"); s = 0
      for (i = 1; i <= n; i++) s = s * 60 + p[i]
    }
    /User time \(seconds\)|System time \(seconds\)/ { cpu += $NF }
    /Maximum resident set size/ { rss = $NF / 1024 }
    END { printf "%s %.3f %.1f %.2f\n", label, s, rss, cpu }
  ' "$report" >>"$RESULTS"
  tail -n 1 "$RESULTS" | awk '{ printf "  %-16s %8.2f s wall %8.2f s cpu %8.1f MiB\n", $1, $2, $4, $3 }'
}

# median LABEL FIELD: the median of one column (2 = wall s, 3 = MiB, 4 = cpu s).
median() {
  awk -v label="$1" -v f="$2" '$1 == label { print $f }' "$RESULTS" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# table_row WHAT OURS_LABEL OTHER_LABEL: one line of the summary table.
table_row() {
  local what=$1 ours=$2 theirs=$3
  awk -v w="$what" -v ot="$(median "$ours" 2)" -v oc="$(median "$ours" 4)" -v om="$(median "$ours" 3)" \
      -v tt="$(median "$theirs" 2)" -v tc="$(median "$theirs" 4)" -v tm="$(median "$theirs" 3)" 'BEGIN {
    printf "%-9s | %7.2f %7.2f %7.1f | %7.2f %7.2f %7.1f | %7.2f\n", w, ot, oc, om, tt, tc, tm, (tt > 0 ? ot / tt : 0)
  }'
}

# table_head OTHER: the two header lines of the summary table.
table_head() {
  printf "%-9s | %-23s | %-23s | %s\n" "" "ours" "$1" "wall"
  printf "%-9s | %7s %7s %7s | %7s %7s %7s | %7s\n" "" "wall s" "cpu s" "MiB" "wall s" "cpu s" "MiB" "ratio"
}
