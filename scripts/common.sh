# Shared steps of test.sh and demo.sh: the Debian packages the build needs,
# and the Release build in build/. Source it; it defines functions only.

REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$REPO_DIR/build"
SANITIZE_DIR="$REPO_DIR/build-sanitize"
FUZZ_DIR="$REPO_DIR/build-fuzz"
TSAN_DIR="$REPO_DIR/build-tsan"

PACKAGES=(build-essential cmake ninja-build libgtest-dev python3-pytest
          libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev libicu-dev
          zlib1g-dev libdeflate-dev libisal-dev pkg-config curl time ca-certificates
          mandoc groff-base man-db bash-completion zsh fish gzip pigz strace
          dpkg-dev lintian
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

# build_tree DIR TYPE TARGET [CMAKE_OPTION...]: configures DIR as a TYPE
# build with the options given and builds TARGET ("all" for everything);
# warnings are errors under CI.
build_tree() {
  local dir=$1 type=$2 target=$3 werror=OFF
  shift 3
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S "$REPO_DIR" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVORLEN_WERROR="$werror" "$@"
  cmake --build "$dir" --target "$target"
}

# The Release tree.
build_project() {
  say "Building in $BUILD_DIR"
  build_tree "$BUILD_DIR" Release all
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

# Configures and builds the libFuzzer targets with clang in their own tree.
build_fuzz_targets() {
  say "Building the fuzz targets in $FUZZ_DIR"
  CC=clang-14 CXX=clang++-14 cmake -S "$REPO_DIR" -B "$FUZZ_DIR" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLEN_FUZZ=ON
  cmake --build "$FUZZ_DIR" --target fuzz_targets
}
