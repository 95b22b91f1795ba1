# Shared steps of test.sh and demo.sh: the Debian packages the build needs,
# and the Release build in build/. Source it; it defines functions only.

REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$REPO_DIR/build"

PACKAGES=(build-essential cmake ninja-build libgtest-dev python3-pytest
          libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev libicu-dev
          zlib1g-dev libisal-dev pkg-config curl time ca-certificates)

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

# Configures and builds the Release tree; warnings are errors under CI.
build_project() {
  local werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  say "Building in $BUILD_DIR"
  cmake -S "$REPO_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVORLEN_WERROR="$werror"
  cmake --build "$BUILD_DIR"
}
