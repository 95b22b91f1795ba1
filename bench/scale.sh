#!/bin/bash
# Install and packing of bottles the size of users' ones, over loopback:
# how the cost per GiB and per file holds up from 1 to 16 GiB and from
# 100,000 to 1,000,000 files.
#
#   [SCALES='prefix:1 prefix:4 prefix:16 game-files:1 small:10'] [SCALE_FACTOR=1]
#   [RUNS=3] [KEEP_DATA=0] bench/scale.sh [BUILD_DIR]
#
# The bottles (make_bottle.py profile:scale, all of them by default):
#   prefix:1, prefix:4, prefix:16  a prefix of libraries, 0.94 GiB at scale 1
#                                  (7,620 files), growing by its number of
#                                  files: about 3.7 GiB and 15 GiB
#   game-files:1                   a small prefix beside four 4 GiB archives
#                                  of random bytes (16.1 GiB)
#   small:1, small:10              100,001 and 1,000,001 files of 4 bytes to
#                                  4 KiB; small:1 runs whenever small:10 does
# SCALE_FACTOR multiplies every scale, for a trial of the script only
# (SCALE_FACTOR=0.002 RUNS=1 makes bottles of a few MB to 33 MB).
#
# Each round, per bottle, under /usr/bin/time -v:
#   install, ours:    vorlen-cli --server URL install 'DISPLAY NAME' --bottles-dir DIR
#                     (private HOME; TMPDIR on the same file system as DIR, so
#                     the bottle is moved in by a rename, as install.sh runs it)
#   install, anchor:  bash -c 'curl -sS URL | tar -xzf - -C DIR && sync -f DIR'
#                     (the install flushes the new tree before it takes the
#                     bottle's name; sync -f makes the anchor do the same)
#   pack, ours:       vorlen-cli wizard-upload, answering 1 and Enter to the
#                     prompts (as pack.sh drives it; its Bottles directory
#                     holds only the bench bottle)
#   pack, anchor:     bash -c 'tar --format=pax -cf - -C BOTTLES BOTTLE | pigz -9 >TMP/a.tar.gz
#                       && curl -sS -H Expect: -F name=bench -F file=@TMP/a.tar.gz URL/archives'
#                     pigz on every core. The archive goes through a file, as
#                     the wizard's does: curl reads a form part given as
#                     `@-` whole into memory before sending it (200 MiB piped
#                     in took 211 MiB of RSS), and the server wants the
#                     length first, so a pipe into curl would hold a 16 GiB
#                     archive in memory.
# Figures per bottle: wall and CPU time per GiB of bottle (apparent size of
# its tree), peak RSS (for a pipeline, its largest process) and the most
# the temporary data took on disk (blocks) during the run. The medians of
# RUNS rounds (default 3) are printed, then the spread of time per GiB from
# the smallest prefix to the largest, and the time per file of 1,000,000
# small files against 100,000.
#
# The temporary data: for our install, its TMPDIR (the working area
# bottle-install-*, holding the downloaded archive and the extracted tree)
# and the scratch trees .vorlen-*-new/-old it stages beside the bottles
# directory (here a rename of the same tree, so no second copy); for the
# wizard, its TMPDIR (the packed archive); for the anchors, their TMPDIR and
# the pipe's archive file. A background sampler reads `du -s` of just
# those paths (space_sampler_start in lib.sh), every 0.1 s or nine times as
# long as its last reading took, so it never uses more than a tenth of one
# core, also while a million files are being extracted (one reading of the
# tree then takes a second or two, and the readings come every 10 to 20 s:
# the figure is a lower bound there). Free-space readings (statvfs) would
# cost nothing per file, but the install renames its tree into the bottles
# directory on the same file system, so the file system's use cannot tell
# the working area from the result, and other work on a shared disk moves
# it by as much as what is measured. For our install the exact peak is
# known besides (the archive is deleted only after the extraction, so it
# is the archive plus the tree); it is printed below the tables to check
# the sampler against.
#
# Data: bottles and archives are built in $VORLEN_BENCH_DIR/cache (the
# archive packed once with pigz -9, one gzip member like gzip -9 makes, in
# half the time on two cores; kept apart from the other scripts' gzip -9
# archives) and removed once that size is measured: the full set would
# keep about 37 GiB of bottles and 23 GiB of archives. KEEP_DATA=1 keeps
# them for the next run. Before each bottle is built, and for every
# bottle before anything runs, the free space of the scratch directory is
# checked against the bottle, its archive, one installed copy and one
# anchor's copy (3 copies and the archive: about 50 GiB for prefix:16 and
# game-files:1 each, 1.5 GiB for small:10, whose 1,000,001 files take a
# 4 KiB block each); the script refuses to start a size without room.
# The page cache is warmed with the bottle and its archive when both fit
# in half the memory; larger bottles are read from disk, as a user's are.
set -euo pipefail
ARCHIVE_PACKER=${ARCHIVE_PACKER:-pigz -9}
source "$(dirname "$0")/lib.sh" "$@"
check_prerequisites
need pigz du df
SCALES=${SCALES:-prefix:1 prefix:4 prefix:16 game-files:1 small:1 small:10}
SCALE_FACTOR=${SCALE_FACTOR:-1}
KEEP_DATA=${KEEP_DATA:-0}

# The 100,000-file bottle is the measure the million is compared with.
case " $SCALES " in
  *" small:10 "*) case " $SCALES " in *" small:1 "*) ;; *) SCALES=${SCALES/small:10/small:1 small:10} ;; esac ;;
esac

# estimate PROFILE SCALE: the bytes on disk of the bottle and of its archive.
estimate() {
  local bottle archive
  case $1 in
    prefix) bottle=1.00e9 archive=0.42e9 ;;
    game-files) bottle=17.3e9 archive=17.3e9 ;;
    one-file) bottle=2.15e9 archive=1.2e9 ;;
    small) bottle=0.45e9 archive=0.002e9 ;; # a block per file
    half-random) bottle=1.25e9 archive=0.85e9 ;;
    game-heavy) bottle=1.15e9 archive=0.9e9 ;;
  esac
  awk -v b="$bottle" -v a="$archive" -v s="$2" 'BEGIN { printf "%.0f %.0f\n", b * s, a * s }'
}

# room_check WHAT PROFILE SCALE: refuses, with the figures, when the scratch
# file system cannot hold the bottle, its archive and the copies the rounds
# make (the installed bottle and the anchor's copy side by side, or our
# working area's archive and tree); what the cache holds already counts as
# room.
room_check() {
  local what=$1 bottle archive need have cached=0
  read -r bottle archive < <(estimate "$2" "$3")
  [ -f "$(profile_data_dir "$2")/bottle.done" ] && cached=$((bottle + archive))
  need=$(awk -v b="$bottle" -v a="$archive" -v c="$cached" \
    'BEGIN { n = b + a + b + (a > b ? a : b); printf "%.0f\n", n * 1.05 + 512 * 1048576 - c }')
  have=$(df -B1 --output=avail "$SCRATCH" | tail -n 1)
  if [ "$need" -gt "$have" ]; then
    awk -v w="$what" -v n="$need" -v h="$have" -v d="$SCRATCH" 'BEGIN {
      printf "not enough room for %s in %s: it needs about %.1f GiB (the bottle, its archive, one installed copy and one anchor copy), %.1f GiB are free.\n", w, d, n / 2^30, h / 2^30
      printf "Free some space, set VORLEN_BENCH_DIR to a roomier place, or leave this size out of SCALES.\n" }' >&2
    exit 1
  fi
}

# Every size is checked before anything is built, so a long run does not
# stop at its largest bottle; with KEEP_DATA=1 the sizes add up.
mkdir -p "$SCRATCH"
declare -A SCALE_OF PROFILE_OF
KEYS=()
for entry in $SCALES; do
  profile=${entry%%:*} nominal=${entry#*:}
  case " $KNOWN_PROFILES " in
    *" $profile "*) ;;
    *) echo "unknown profile in SCALES: $entry ($KNOWN_PROFILES)" >&2; exit 1 ;;
  esac
  [[ $entry == *:* && $nominal =~ ^[0-9]+(\.[0-9]+)?$ ]] || {
    echo "SCALES takes profile:scale entries, e.g. prefix:4; got $entry" >&2; exit 1; }
  KEYS+=("$entry")
  PROFILE_OF[$entry]=$profile
  SCALE_OF[$entry]=$(awk -v s="$nominal" -v f="$SCALE_FACTOR" 'BEGIN { printf "%g", s * f }')
done
[ ${#KEYS[@]} -gt 0 ] || { echo "SCALES names no bottle" >&2; exit 1; }
if [ "$KEEP_DATA" = 1 ]; then
  total=0
  for key in "${KEYS[@]}"; do
    read -r b a < <(estimate "${PROFILE_OF[$key]}" "${SCALE_OF[$key]}")
    total=$(awk -v t="$total" -v b="$b" -v a="$a" 'BEGIN { printf "%.0f", t + b + a }')
  done
  have=$(df -B1 --output=avail "$SCRATCH" | tail -n 1)
  [ "$total" -lt "$have" ] || {
    echo "KEEP_DATA=1 keeps every bottle: about $((total >> 30)) GiB, more than the $((have >> 30)) GiB free in $SCRATCH" >&2; exit 1; }
fi
for key in "${KEYS[@]}"; do
  SCALE=${SCALE_OF[$key]} room_check "$key (scale ${SCALE_OF[$key]})" "${PROFILE_OF[$key]}" "${SCALE_OF[$key]}"
done

RUN=$SCRATCH/run-scale
rm -rf "$RUN"
mkdir -p "$RUN/home"
RESULTS=$RUN/results.txt
: >"$RESULTS"
: >"$RUN/notes.txt"
printf '1\n\n\n\n\n' >"$RUN/answers" # the first bottle; every default
MEM_BYTES=$(awk '/^MemTotal/ { printf "%d\n", $2 * 1024 }' /proc/meminfo)

# upload_field NAME: a field of the server's log line of the last upload.
upload_field() {
  tail -n 1 "$SERVER_LOG" | "$PYTHON" -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"
}

# install_ours: our install into $RUN/ours, its temporary data sampled, its
# output and its empty working area checked.
install_ours() {
  rm -rf "$RUN/ours" && mkdir -p "$RUN/ours/tmp" "$RUN/ours/bottles"
  space_sampler_start "$RUN/ours/tmp" "$RUN/ours/bottles/.vorlen-*"
  measure "$key/install-ours" env HOME="$RUN/home" TMPDIR="$RUN/ours/tmp" \
    "$VORLEN_CLI" --server "$URL" install "$DISPLAY_NAME" --bottles-dir "$RUN/ours/bottles"
  space_sampler_stop "$key/install-ours"
  grep -qx "Installed bottle '$BOTTLE' to $RUN/ours/bottles/$BOTTLE" "$SCRATCH/cmd.out" || {
    echo "unexpected install output:" >&2; cat "$SCRATCH/cmd.out" >&2; exit 1; }
  [ -z "$(ls -A "$RUN/ours/tmp")" ] || { echo "the working area was left in $RUN/ours/tmp" >&2; exit 1; }
}

# install_anchor: curl | tar into $RUN/anchor, flushed like ours.
install_anchor() {
  rm -rf "$RUN/anchor" && mkdir -p "$RUN/anchor/tmp" "$RUN/anchor/bottles"
  space_sampler_start "$RUN/anchor/tmp"
  measure "$key/install-anchor" env TMPDIR="$RUN/anchor/tmp" bash -c \
    'set -o pipefail; curl -sS "$2" | tar -xzf - -C "$1" && sync -f "$1"' \
    _ "$RUN/anchor/bottles" "$URL/archives/$ARCHIVE_ID/download"
  space_sampler_stop "$key/install-anchor"
}

# pack_ours: the upload wizard, its TMPDIR sampled; its result line, the
# name the server got and the empty TMPDIR checked.
pack_ours() {
  rm -rf "$RUN/whome" "$RUN/wtmp" && mkdir -p "$RUN/whome" "$RUN/wtmp"
  printf '[vorlen]\nserver = %s\nbottles_dir = %s\n' "$URL" "$BOTTLES" >"$RUN/whome/.vorlen.conf"
  space_sampler_start "$RUN/wtmp"
  measure "$key/pack-ours" env HOME="$RUN/whome" TMPDIR="$RUN/wtmp" "$VORLEN_CLI" wizard-upload <"$RUN/answers"
  space_sampler_stop "$key/pack-ours"
  tail -n 1 "$SCRATCH/cmd.out" | grep -qx "Uploaded archive #[0-9]*: $DISPLAY_NAME" || {
    echo "unexpected wizard-upload output:" >&2; cat "$SCRATCH/cmd.out" >&2; exit 1; }
  [ -z "$(ls -A "$RUN/wtmp")" ] || { echo "the packed archive was left in $RUN/wtmp" >&2; exit 1; }
  [ "$(upload_field name)" = "$DISPLAY_NAME" ] || { echo "the server got another name" >&2; exit 1; }
  note_size "$key/pack-ours" "$(upload_field file_bytes)"
}

# pack_anchor: tar | pigz -9 into a file, then curl's upload of it; the
# size it printed checked against what the server got.
pack_anchor() {
  rm -rf "$RUN/ptmp" && mkdir -p "$RUN/ptmp"
  space_sampler_start "$RUN/ptmp"
  measure "$key/pack-anchor" env TMPDIR="$RUN/ptmp" bash -c \
    'set -o pipefail; tar --format=pax -cf - -C "$1" "$2" | pigz -9 >"$3/a.tar.gz" &&
     curl -sS -o /dev/null -H "Expect:" -F name=bench -F "file=@$3/a.tar.gz" "$4/archives" &&
     stat -c %s "$3/a.tar.gz" && rm "$3/a.tar.gz"' \
    _ "$BOTTLES" "$BOTTLE" "$RUN/ptmp" "$URL"
  space_sampler_stop "$key/pack-anchor"
  [ "$(upload_field file_bytes)" = "$(cat "$SCRATCH/cmd.out")" ] || { echo "the server got another size" >&2; exit 1; }
  note_size "$key/pack-anchor" "$(cat "$SCRATCH/cmd.out")"
}

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

declare -A GIB FILES
echo "vorlen-cli: $VORLEN_CLI"
factor_note=
[ "$SCALE_FACTOR" = 1 ] || factor_note=" (scales times $SCALE_FACTOR)"
echo "bottles: ${KEYS[*]}$factor_note; rounds: $RUNS; scratch: $SCRATCH"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
for key in "${KEYS[@]}"; do
  profile=${PROFILE_OF[$key]}
  SCALE=${SCALE_OF[$key]}
  room_check "$key (scale $SCALE)" "$profile" "$SCALE"
  started=$EPOCHREALTIME
  use_profile "$profile"
  echo "$key: bottle and archive ready in $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }') s"
  start_server "$SERVE"
  bottle_bytes=$(du -s --apparent-size -B1 "$BOTTLES/$BOTTLE" | cut -f1)
  bottle_blocks=$(du -s -B1 "$BOTTLES/$BOTTLE" | cut -f1)
  archive_bytes=$(stat -c %s "$ARCHIVE")
  FILES[$key]=$(find "$BOTTLES/$BOTTLE" -type f | wc -l)
  GIB[$key]=$(awk -v b="$bottle_bytes" 'BEGIN { printf "%.6f", b / 2^30 }')
  echo "$key: $BOTTLE at scale $SCALE: ${GIB[$key]} GiB, ${FILES[$key]} files, $(mib "$bottle_blocks") MiB on disk; \
archive $(mib "$archive_bytes") MiB; server $URL"
  env HOME="$RUN/home" "$VORLEN_CLI" --server "$URL" list >/dev/null 2>&1 # creates the settings file
  if [ $((bottle_blocks + archive_bytes)) -lt $((MEM_BYTES / 2)) ]; then
    cat "$ARCHIVE" >/dev/null
    tar -cf - -C "$BOTTLES" "$BOTTLE" | cat >/dev/null
    cache_note="page cache warmed"
  else
    cache_note="larger than half the memory: read from disk"
  fi

  for round in $(seq "$RUNS"); do
    echo "$key round $round (load average $(cut -d" " -f1-3 /proc/loadavg))"
    install_ours
    install_anchor
    if [ "$round" = 1 ]; then
      same_tree "installed bottle against tar's extraction" \
        "$RUN/ours/bottles/$BOTTLE" "$RUN/anchor/bottles/$BOTTLE"
      tree_blocks=$(du -s -B1 "$RUN/ours/bottles/$BOTTLE" | cut -f1)
      archive_blocks=$(du -s -B1 "$ARCHIVE" | cut -f1)
      echo "$key: $cache_note; our install's working area at its fullest holds the archive and the tree: \
$(mib $((archive_blocks + tree_blocks))) MiB (sampled: $(mib "$(median "$key/install-ours:temp" 2)") MiB)" >>"$RUN/notes.txt"
    fi
    rm -rf "$RUN/ours" "$RUN/anchor"
    pack_ours
    pack_anchor
  done
  stop_server
  if [ "$KEEP_DATA" != 1 ]; then
    echo "$key: removing its bottle and archive (KEEP_DATA=1 keeps them)"
    rm -rf "$PROFILE_DATA"
  fi
done
echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
echo

echo "median of $RUNS rounds over 127.0.0.1 ($(nproc) cores); per GiB of bottle (apparent size)"
echo "install anchor: curl | tar -xzf && sync -f; pack anchor: tar | pigz -9 >file && curl -F file=@file"
for key in "${KEYS[@]}"; do
  echo
  echo "$key (scale ${SCALE_OF[$key]}): ${GIB[$key]} GiB, ${FILES[$key]} files; our archive \
$(mib "$(median "$key/pack-ours:size" 2)") MiB, pigz -9's $(mib "$(median "$key/pack-anchor:size" 2)") MiB"
  per_gib_head ours anchor
  per_gib_row install "${GIB[$key]}" "$key/install-ours" "$key/install-anchor"
  per_gib_row pack "${GIB[$key]}" "$key/pack-ours" "$key/pack-anchor"
done
echo
cat "$RUN/notes.txt"

# per_unit LABEL UNITS: median wall time over UNITS.
per_unit() { awk -v t="$(median "$1" 2)" -v u="$2" 'BEGIN { printf "%.6g", t / u }'; }
# growth WHAT SMALL LARGE UNITS_SMALL UNITS_LARGE UNIT: the time per unit of
# the large bottle over that of the small one, ours and the anchor's.
growth() {
  local what=$1 small=$2 large=$3 step line
  line="$what:"
  for step in install pack; do
    for side in ours anchor; do
      line+=$(awk -v s="$(per_unit "$small/$step-$side" "$4")" -v l="$(per_unit "$large/$step-$side" "$5")" \
        -v n="$step $side" -v unit="$6" \
        'BEGIN { printf " %s %.3g -> %.3g %s (%.2fx);", n, s, l, unit, (s > 0 ? l / s : 0) }')
    done
  done
  echo "${line%;}"
}

echo
smallest="" largest=""
for key in "${KEYS[@]}"; do
  [ "${PROFILE_OF[$key]}" = prefix ] || continue
  if [ -z "$smallest" ] || awk -v a="${SCALE_OF[$key]}" -v b="${SCALE_OF[$smallest]}" 'BEGIN { exit !(a < b) }'; then smallest=$key; fi
  if [ -z "$largest" ] || awk -v a="${SCALE_OF[$key]}" -v b="${SCALE_OF[$largest]}" 'BEGIN { exit !(a > b) }'; then largest=$key; fi
done
if [ -n "$smallest" ] && [ "$smallest" != "$largest" ]; then
  echo "spread of wall time per GiB, $largest over $smallest (1.00x: the cost per GiB does not grow with the bottle)"
  growth "  per GiB" "$smallest" "$largest" "${GIB[$smallest]}" "${GIB[$largest]}" s/GiB
fi
if [ -n "${SCALE_OF[small:1]:-}" ] && [ -n "${SCALE_OF[small:10]:-}" ]; then
  echo "time per file, small:10 (${FILES[small:10]} files) over small:1 (${FILES[small:1]} files)"
  growth "  per file" small:1 small:10 "${FILES[small:1]}" "${FILES[small:10]}" s/file
fi
rm -rf "$RUN"
