# shellcheck shell=bash
# Shared helpers of the benchmark scripts; sourced, not run.
#
# Settings (environment):
#   VORLEN_BUILD      build directory holding vorlen-cli/vorlen-cli
#                     (default: ../build relative to bench/, or the first argument)
#   VORLEN_BENCH_DIR  scratch directory for data and runs (default /tmp/vorlen-bench)
#   RUNS              rounds per measurement (default 3; the median is reported)
#   PYTHON            interpreter for the server (default /usr/bin/python3)
#   PROFILES          bench bottles to measure (install.sh, pack.sh): half-random, prefix,
#                     small, game-heavy, game-files, one-file
#   ARCHIVE_PACKER    compressor of the archives served (default "gzip -9"; any
#                     other keeps its own cache, e.g. "pigz -9" for huge bottles)
#   TRANSFER_MIB, BOTTLE_SCALE  smaller data for a quick trial (defaults 1024 and 1.0)
#   BENCH_CHRT        chrt options (e.g. "-f 50", root only) under which the
#                     servers and the measured commands run, so that other
#                     work on a shared machine does not take their CPUs

BENCH_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${1:-${VORLEN_BUILD:-$BENCH_SRC/../build}}
BUILD_DIR=$(cd "$BUILD_DIR" 2>/dev/null && pwd) || { echo "no build directory: ${1:-${VORLEN_BUILD:-$BENCH_SRC/../build}}" >&2; exit 1; }
VORLEN_CLI=$BUILD_DIR/vorlen-cli/vorlen-cli
SCRATCH=${VORLEN_BENCH_DIR:-/tmp/vorlen-bench}
RUNS=${RUNS:-3}
PYTHON=${PYTHON:-/usr/bin/python3}
SCALE=${BOTTLE_SCALE:-1.0}
ARCHIVE_PACKER=${ARCHIVE_PACKER:-gzip -9}
KNOWN_PROFILES="half-random prefix small game-heavy game-files one-file"
SERVER_PID=
CHRT=()
if [ -n "${BENCH_CHRT:-}" ]; then
  # shellcheck disable=SC2206
  CHRT=(chrt $BENCH_CHRT)
  "${CHRT[@]}" true || { echo "chrt $BENCH_CHRT is not allowed here" >&2; exit 1; }
fi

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

# start_server DATA_DIR [OPTION...]: starts the loopback server and sets URL;
# it is stopped on exit. Its log, one line per upload, is $SERVER_LOG.
SERVER_LOG=$SCRATCH/server.log
start_server() {
  local data_dir=$1 port_file=$SCRATCH/server.port
  shift
  stop_server
  rm -f "$port_file"
  "${CHRT[@]}" "$PYTHON" "$BENCH_SRC/loopback_server.py" "$data_dir" "$@" >"$port_file" 2>"$SERVER_LOG" &
  SERVER_PID=$!
  trap stop_server EXIT
  for _ in $(seq 100); do
    [ -s "$port_file" ] && break
    sleep 0.05
  done
  [ -s "$port_file" ] || { echo "the loopback server did not start" >&2; cat "$SERVER_LOG" >&2; exit 1; }
  URL=http://127.0.0.1:$(head -n 1 "$port_file")
}

# start_nginx FILE: starts nginx (bench/nginx.conf.in) on 127.0.0.1 with a
# private prefix below $SCRATCH, serving FILE as archive 1, and sets URL;
# it is stopped on exit like the loopback server.
start_nginx() {
  local file=$1 prefix=$SCRATCH/nginx port
  stop_server
  rm -rf "$prefix"
  mkdir -p "$prefix"
  port=$("$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  sed -e "s|@PREFIX@|$prefix|g" -e "s|@PORT@|$port|g" -e "s|@FILE@|$file|g" \
    -e "s|@SIZE@|$(stat -c %s "$file")|g" "$BENCH_SRC/nginx.conf.in" >"$prefix/nginx.conf"
  "${CHRT[@]}" nginx -p "$prefix" -c "$prefix/nginx.conf" 2>>"$SERVER_LOG" &
  SERVER_PID=$!
  trap stop_server EXIT
  URL=http://127.0.0.1:$port
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$URL/archives" && return 0
    sleep 0.05
  done
  echo "nginx did not start" >&2
  cat "$SERVER_LOG" "$prefix/error.log" >&2
  exit 1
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
  if ! "${CHRT[@]}" /usr/bin/time -v -o "$report" "$@" >"$SCRATCH/cmd.out" 2>"$SCRATCH/cmd.err"; then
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
  tail -n 1 "$RESULTS" | awk '{ printf "  %-24s %8.2f s wall %8.2f s cpu %8.1f MiB\n", $1, $2, $4, $3 }'
}

# note_size LABEL BYTES: records the size of what LABEL made or moved.
note_size() {
  echo "$1:size $2" >>"$RESULTS"
}

# median LABEL FIELD: the median of one column (2 = wall s, 3 = MiB, 4 = cpu s;
# 2 of LABEL:size = bytes), or nothing when LABEL was not measured.
median() {
  awk -v label="$1" -v f="$2" '$1 == label { print $f }' "$RESULTS" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) exit; if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# table_head GROUP...: the two header lines of a summary table with one
# group of columns per tool, ours first, then the ratio of our wall time to
# each other tool's.
table_head() {
  local group line1 line2
  line1=$(printf "%-11s" "")
  line2=$line1
  for group in "$@"; do
    line1+=$(printf " | %-34s" "$group")
    line2+=$(printf " | %7s %7s %7s %10s" "wall s" "cpu s" "RSS MiB" "size MiB")
  done
  line1+=" |"
  line2+=" |"
  shift
  for group in "$@"; do
    line1+=$(printf " %19s" "wall ratio")
    line2+=$(printf " %19s" "vs $group")
  done
  printf "%s\n%s\n" "$line1" "$line2"
}

# table_row WHAT LABEL...: one line of the summary table: the medians of each
# label's rounds, ours first, then our wall-time ratio to each other label.
table_row() {
  local what=$1 label ours_wall line
  shift
  ours_wall=$(median "$1" 2)
  line=$(printf "%-11s" "$what")
  for label in "$@"; do
    line+=$(awk -v t="$(median "$label" 2)" -v c="$(median "$label" 4)" -v m="$(median "$label" 3)" \
      -v b="$(median "$label:size" 2)" \
      'BEGIN { printf " | %7.2f %7.2f %7.1f %10s", t, c, m, (b == "" ? "-" : sprintf("%.2f", b / 1048576)) }')
  done
  line+=" |"
  shift
  for label in "$@"; do
    line+=$(awk -v o="$ours_wall" -v t="$(median "$label" 2)" 'BEGIN { printf " %19.2f", (t > 0 ? o / t : 0) }')
  done
  echo "$line"
}

# size_ratio OURS OTHER: our median size over the other's.
size_ratio() {
  awk -v o="$(median "$1:size" 2)" -v t="$(median "$2:size" 2)" 'BEGIN { printf "%.4f", (t > 0 ? o / t : 0) }'
}

# tree_listing DIR: one line per entry below DIR (type, mode, size, link
# count, link target, modification time, path), for comparing two trees.
tree_listing() {
  # A directory's own size depends on how its file system grew it, not on
  # what it holds, so it is left out.
  (cd "$1" && find . \( -type d -printf '%y %m - %n %l %TY-%Tm-%Td_%TH:%TM:%.2TS %p\n' \) \
      -o -printf '%y %m %s %n %l %TY-%Tm-%Td_%TH:%TM:%.2TS %p\n' | sort -k7)
}

# same_tree WHAT DIR1 DIR2: fails, showing the first differences, unless
# the two trees match entry by entry.
same_tree() {
  if ! diff <(tree_listing "$2") <(tree_listing "$3") >"$SCRATCH/tree.diff"; then
    echo "$1: the trees differ:" >&2
    head -n 20 "$SCRATCH/tree.diff" >&2
    exit 1
  fi
  echo "  $1: the trees match (types, modes, sizes, links, times)"
}

# use_profile PROFILE: makes the profile's bottle and archive once (kept in
# the cache, one directory per profile, SCALE and packer: PROFILE_DATA) and sets
#   BOTTLES       a Bottles data directory holding only that bottle
#   BOTTLE        the bottle's directory name; DISPLAY_NAME its display name
#   SERVE         a server data directory listing ARCHIVE third of three
#                 records, as ARCHIVE_ID, with the names above (the bottle
#                 name differs from the display name, so a match by display
#                 name runs both passes)
# The archive is packed by GNU tar and ARCHIVE_PACKER, gzip -9 by default
# (sorted names, no atime or ctime), as a packer at the highest level would;
# its ratio is printed.
use_profile() {
  local data file
  case $1 in
    half-random) BOTTLE=Bench-Game DISPLAY_NAME="Bench Game" file=bench-game.tar.gz ;;
    prefix) BOTTLE=Work-Apps DISPLAY_NAME="Work Apps" file=work-apps.tar.gz ;;
    small) BOTTLE=Small-Files DISPLAY_NAME="Small Files" file=small-files.tar.gz ;;
    game-heavy) BOTTLE=Media-Game DISPLAY_NAME="Media Game" file=media-game.tar.gz ;;
    game-files) BOTTLE=Game-Files DISPLAY_NAME="Game Files" file=game-files.tar.gz ;;
    one-file) BOTTLE=One-File DISPLAY_NAME="One File" file=one-file.tar.gz ;;
    *) echo "unknown profile: $1 ($KNOWN_PROFILES)" >&2; exit 1 ;;
  esac
  data=$(profile_data_dir "$1")
  PROFILE_DATA=$data
  BOTTLES=$data/bottles
  SERVE=$data/serve
  ARCHIVE=$SERVE/$file
  ARCHIVE_ID=7
  if [ ! -f "$data/bottle.done" ]; then
    echo "building the $1 bottle (once)"
    rm -rf "$data"
    mkdir -p "$BOTTLES"
    "$PYTHON" "$BENCH_SRC/make_bottle.py" "$BOTTLES" --profile "$1" --scale "$SCALE"
    touch "$data/bottle.done"
  fi
  if [ ! -f "$ARCHIVE" ]; then
    echo "packing the $1 bottle with tar | $ARCHIVE_PACKER (once)"
    mkdir -p "$SERVE"
    # shellcheck disable=SC2086
    tar --format=pax --sort=name --pax-option=delete=atime,delete=ctime --totals \
      -C "$BOTTLES" -cf - "$BOTTLE" 2>"$data/tar.totals" | $ARCHIVE_PACKER >"$ARCHIVE.part"
    mv "$ARCHIVE.part" "$ARCHIVE"
    awk -v z="$(stat -c %s "$ARCHIVE")" '/Total bytes written/ {
      printf "  tar stream %d bytes, archive %d bytes: %.2f to 1\n", $4, z, $4 / z }' "$data/tar.totals"
    # Two small archives listed before the bench one, as on a real server.
    printf 'x' | gzip >"$SERVE/other-1.tar.gz"
    printf 'y' | gzip >"$SERVE/other-2.tar.gz"
    cat >"$SERVE/archives.json" <<EOF
[
  {"file": "other-1.tar.gz", "id": 3, "name": "Office", "bottle_name": "Office", "arch": "win32", "runner": "caffe-7.20"},
  {"file": "other-2.tar.gz", "id": 5, "name": "Launcher", "bottle_name": "Launcher", "arch": "win64", "runner": "soda-9.0-1"},
  {"file": "$file", "id": $ARCHIVE_ID, "name": "$DISPLAY_NAME", "bottle_name": "$BOTTLE", "arch": "win64", "runner": "soda-9.0-1"}
]
EOF
  fi
}

# profile_data_dir PROFILE: the cache directory of PROFILE at SCALE, packed
# by ARCHIVE_PACKER (gzip -9 keeps the plain name the older data has).
profile_data_dir() {
  local packer=${ARCHIVE_PACKER// /}
  if [ "$ARCHIVE_PACKER" = "gzip -9" ]; then
    echo "$SCRATCH/cache/$1-$SCALE"
  else
    echo "$SCRATCH/cache/$1-$SCALE-${packer//\//_}"
  fi
}

# use_transfer_file: the file of TRANSFER_MIB MiB (default 1024) of random
# bytes that the transfer benches serve, made once in the cache. Sets MIB,
# SIZE, FILE and DATA (the directory to serve).
use_transfer_file() {
  MIB=${TRANSFER_MIB:-1024}
  DATA=$SCRATCH/cache/transfer-$MIB
  FILE=$DATA/bench.tar.gz
  SIZE=$((MIB * 1024 * 1024))
  if [ ! -f "$FILE" ] || [ "$(stat -c %s "$FILE")" != "$SIZE" ]; then
    echo "making $FILE ($MIB MiB of random bytes, once)"
    mkdir -p "$DATA"
    head -c "$SIZE" /dev/urandom >"$FILE.part"
    mv "$FILE.part" "$FILE"
  fi
}

# first_archive_id: the ID of the first archive the server at $URL lists.
first_archive_id() {
  curl -sS "$URL/archives" | "$PYTHON" -c 'import json, sys; print(json.load(sys.stdin)[0]["id"])'
}

# check_profiles: stops before any work when PROFILES names an unknown one.
check_profiles() {
  local profile
  for profile in $PROFILES; do
    case " $KNOWN_PROFILES " in
      *" $profile "*) ;;
      *) echo "unknown profile: $profile ($KNOWN_PROFILES)" >&2; exit 1 ;;
    esac
  done
}

# profile_rows LABEL...: for each profile in PROFILES, a table row of the
# labels measured for it (PROFILE/LABEL).
profile_rows() {
  local profile label labels
  for profile in $PROFILES; do
    labels=()
    for label in "$@"; do labels+=("$profile/$label"); done
    table_row "$profile" "${labels[@]}"
  done
}

# space_sampler_start PATTERN...: reads in the background, again and again,
# the space (disk blocks, du -s) used under the paths the patterns name,
# expanded anew at every reading (so a scratch tree that appears later is
# counted), and keeps the most it saw. A reading never counts an inode
# twice (one du for all paths), so a tree renamed from one path to another
# between two readings is counted once. The period is 0.1 s or nine times
# the last reading's own time, whichever is longer, so du never takes more
# than a tenth of one core even over a million files; the peak can fall
# between two readings, so it is a lower bound, off by at most what one
# period's writing adds.
space_sampler_start() {
  SAMPLER_FILE=$SCRATCH/sampler.peak
  echo "0 0" >"$SAMPLER_FILE"
  (
    set +e +o pipefail # du fails on a file removed under it; its total stands
    pause_pid=
    trap 'kill $pause_pid 2>/dev/null; exit 0' TERM
    IFS=$'\n'
    shopt -s nullglob
    peak=0 readings=0
    while :; do
      started=${EPOCHREALTIME/./}
      paths=()
      # shellcheck disable=SC2206
      for pattern in "$@"; do paths+=($pattern); done
      used=0
      if [ ${#paths[@]} -gt 0 ]; then
        used=$(du -s -c -B1 -- "${paths[@]}" 2>/dev/null | tail -n 1 | cut -f1)
      fi
      readings=$((readings + 1))
      if [ "${used:-0}" -gt "$peak" ]; then peak=$used; fi
      echo "$peak $readings" >"$SAMPLER_FILE.new" && mv "$SAMPLER_FILE.new" "$SAMPLER_FILE"
      took=$((${EPOCHREALTIME/./} - started))
      pause=$((took * 9 > 100000 ? took * 9 : 100000))
      # In the background, so that a stop ends the pause at once.
      sleep "$(printf '%d.%06d' $((pause / 1000000)) $((pause % 1000000)))" &
      pause_pid=$!
      wait "$pause_pid"
    done
  ) &
  SAMPLER_PID=$!
}

# space_sampler_stop LABEL: stops the sampler and records its peak as
# "LABEL:temp BYTES" (read with median LABEL:temp 2).
space_sampler_stop() {
  kill "$SAMPLER_PID" 2>/dev/null || true
  wait "$SAMPLER_PID" 2>/dev/null || true
  SAMPLER_PID=
  read -r SAMPLER_PEAK SAMPLER_READINGS <"$SAMPLER_FILE"
  echo "$1:temp $SAMPLER_PEAK" >>"$RESULTS"
  printf "  %-24s %8.1f MiB temp peak (%d readings)\n" "$1" "$(awk -v b="$SAMPLER_PEAK" 'BEGIN { print b / 1048576 }')" \
    "$SAMPLER_READINGS"
}

# per_gib_head GROUP...: the two header lines of a table of figures per GiB
# of data, one group of columns per tool, ours first, then the ratios of our
# wall and CPU time to each other tool's.
per_gib_head() {
  local group line1 line2
  line1=$(printf "%-11s" "")
  line2=$line1
  for group in "$@"; do
    line1+=$(printf " | %-35s" "$group")
    line2+=$(printf " | %8s %8s %8s %8s" "wall s/G" "cpu s/G" "RSS MiB" "temp MiB")
  done
  line1+=" |"
  line2+=" |"
  shift
  for group in "$@"; do
    line1+=$(printf " %-15s" " ours / $group")
    line2+=$(printf " %7s %7s" "wall" "cpu")
  done
  printf "%s\n%s\n" "$line1" "$line2"
}

# per_gib_row WHAT GIB LABEL...: one line of that table: the medians of each
# label's rounds, wall and CPU time divided by GIB, peak RSS, and the peak of
# LABEL:temp; then our ratios to each other label.
per_gib_row() {
  local what=$1 gib=$2 label ours_wall ours_cpu line
  shift 2
  ours_wall=$(median "$1" 2)
  ours_cpu=$(median "$1" 4)
  line=$(printf "%-11s" "$what")
  for label in "$@"; do
    line+=$(awk -v t="$(median "$label" 2)" -v c="$(median "$label" 4)" -v m="$(median "$label" 3)" \
      -v b="$(median "$label:temp" 2)" -v g="$gib" \
      'BEGIN { printf " | %8.3f %8.3f %8.1f %8s", t / g, c / g, m, (b == "" ? "-" : sprintf("%.1f", b / 1048576)) }')
  done
  line+=" |"
  shift
  for label in "$@"; do
    line+=$(awk -v o="$ours_wall" -v t="$(median "$label" 2)" -v oc="$ours_cpu" -v c="$(median "$label" 4)" \
      'BEGIN { printf " %7.2f %7.2f", (t > 0 ? o / t : 0), (c > 0 ? oc / c : 0) }')
  done
  echo "$line"
}
