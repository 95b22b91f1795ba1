# Shared steps of test.sh and demo.sh: the Debian packages the build needs,
# and the Release build in build/. Source it; it defines functions only.

REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$REPO_DIR/build"
SANITIZE_DIR="$REPO_DIR/build-sanitize"
FUZZ_DIR="$REPO_DIR/build-fuzz"
TSAN_DIR="$REPO_DIR/build-tsan"
PACKAGE_DIR="$REPO_DIR/build-package"

PACKAGES=(build-essential cmake ninja-build libgtest-dev python3-pytest
          libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev libicu-dev
          zlib1g-dev libdeflate-dev libisal-dev pkg-config curl time ca-certificates
          mandoc groff-base man-db bash-completion zsh fish gzip pigz strace
          dpkg-dev lintian
          mount e2fsprogs xfsprogs btrfs-progs
          clang-14 libfuzzer-14-dev libclang-rt-14-dev)

say() { printf '\n==> %s\n' "$*"; }

# Installs whichever of PACKAGES is missing (nothing at all when none is).
ensure_packages() {
  local missing=() package
  for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  say "Installing ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "missing packages: ${missing[*]} (run as root)" >&2; return 1; }
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# build_tree DIR TYPE TARGETS [CMAKE_OPTION...]: configures DIR as a TYPE
# build with the options given and builds TARGETS (names separated by
# spaces; "all" for everything); warnings are errors under CI.
build_tree() {
  local dir=$1 type=$2 targets=$3 werror=OFF
  shift 3
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S "$REPO_DIR" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVORLEN_WERROR="$werror" "$@"
  # shellcheck disable=SC2086  # one word per target
  cmake --build "$dir" --target $targets
}

# The Release tree.
build_project() {
  say "Building in $BUILD_DIR"
  build_tree "$BUILD_DIR" Release all
}

# The programs the Debian package ships, in a Release tree of their own built
# with Debian's build flags and every hardening feature (fortified
# functions, stack protector, read-only relocations bound at start), as a
# Debian package build compiles them; the test trees keep the project's
# own flags. The preprocessor flags go in with the compiler's, as CMake has
# no place of its own for them. Packing installs what is built, nothing
# more.
build_package_tree() {
  say "Building the packaged programs with Debian's build flags in $PACKAGE_DIR"
  local -x DEB_BUILD_MAINT_OPTIONS=hardening=+all
  local cxxflags ldflags
  cxxflags="$(cd "$REPO_DIR" && dpkg-buildflags --get CPPFLAGS) $(cd "$REPO_DIR" && dpkg-buildflags --get CXXFLAGS)"
  ldflags="$(dpkg-buildflags --get LDFLAGS)"
  # The fortified headers add warnings of their own (an unused result of
  # a call a destructor makes); they show in the log but fail only the
  # test trees, where CI holds every warning to an error.
  build_tree "$PACKAGE_DIR" Release "vorlen-cli client" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DVORLEN_WERROR=OFF
}

# A Debug tree with AddressSanitizer and UBSan.
build_sanitized() {
  say "Building with sanitizers in $SANITIZE_DIR"
  build_tree "$SANITIZE_DIR" Debug all -DVORLEN_SANITIZE=ON
}

# A Debug tree with ThreadSanitizer, the unit tests only: the threaded
# parts are tested there.
build_thread_sanitized() {
  say "Building with ThreadSanitizer in $TSAN_DIR"
  build_tree "$TSAN_DIR" Debug unit_tests -DVORLEN_TSAN=ON
}

# report_skips DIR: lists every test the last CTest run in DIR skipped, with
# its reason, read from CTest's log of the run: a unit test's GTEST_SKIP
# message, and each case pytest skipped in an integration file (its -rs
# lines), whether or not the rest of the file ran. Quiet when nothing was
# skipped.
report_skips() {
  /usr/bin/python3 - "$1/Testing/Temporary/LastTest.log" <<'PYTHON'
import re, sys
try:
    log = open(sys.argv[1], encoding="utf-8", errors="replace").read()
except OSError:
    sys.exit(0)
skips = []
# One block per test: its name, then its output up to "<end of output>".
for name, output in re.findall(r"^\d+/\d+ Test: (\S+)\n.*?^Output:\n-+\n(.*?)^<end of output>",
                                log, re.M | re.S):
    for reason in re.findall(r"^SKIPPED \[\d+\] (.*)$", output, re.M):
        skips.append("%s: %s" % (name, reason))
    gtest = re.search(r": Skipped\n(.*?)^\[  SKIPPED \]", output, re.M | re.S)
    if gtest:
        skips.append("%s: %s" % (name, " ".join(gtest.group(1).split()) or "(no reason given)"))
if skips:
    print("\n==> Skipped tests, with the reasons given")
    print("\n".join("  " + line for line in skips))
PYTHON
}

# Configures and builds the libFuzzer targets with clang in their own tree.
build_fuzz_targets() {
  say "Building the fuzz targets in $FUZZ_DIR"
  CC=clang-14 CXX=clang++-14 cmake -S "$REPO_DIR" -B "$FUZZ_DIR" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLEN_FUZZ=ON
  cmake --build "$FUZZ_DIR" --target fuzz_targets
}
