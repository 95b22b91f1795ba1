#!/usr/bin/env bash
# Builds the RPM package (packaging/rpm/vorlen.rpmspec) and the Arch package
# (packaging/arch/PKGBUILD) on this Debian machine from the tarball
# scripts/source_tarball.sh makes, each with its unit tests run by the
# package build, lints the RPM with rpmlint, and checks that each package
# holds the same files as `cmake --install` puts in a DESTDIR, the files of
# the Debian package (build-package/'s .deb, when there is one) also. Run
# by test.sh right after the Debian package round when
# VORLEN_OTHER_PACKAGES=ON; it builds the programs twice more, and is off
# by default until it has run green from a fresh clone. The packages and their logs are left in build-other/.
#
# The builds run as an ordinary user, vorlen-build (made here when missing,
# as makepkg refuses root), so the tests that need root skip themselves as
# in a distribution's build. They use --nodeps: Fedora's, openSUSE's and
# Arch's package names mean nothing to rpm and pacman here, and the Debian
# packages in PACKAGES (scripts/common.sh) provide the same libraries and
# tools. Neither Debian's rpm nor its makepkg sets hardening flags of its
# own (-O2 -g and nothing, where Fedora's redhat-rpm-config and Arch's
# makepkg.conf set theirs), so Debian's flags for the .deb stand in, taken
# from the environment by %set_build_flags and by makepkg alike; the built
# programs are checked for them as lintian checks the .deb's.
#
# namcap, Arch's linter, is not in Debian. The PKGBUILD was checked by hand
# against Arch's packaging rules: the package name and version variables,
# arch, license, depends for the shared libraries the programs link and
# makedepends for what is needed to build only, cmake -B build with
# -DCMAKE_INSTALL_PREFIX=/usr, the install into $pkgdir through DESTDIR,
# nothing outside /usr, and the licence in /usr/share/licenses/$pkgname/.
# The last two are checked below on the built package too.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

OTHER_DIR="$REPO_DIR/build-other"
BUILD_USER=vorlen-build
started=$SECONDS

# The other distributions' tools, wanted by this round alone.
PACKAGES+=(rpm rpmlint cpio makepkg pacman-package-manager libarchive-tools zstd)
ensure_packages || echo "could not install every package; the rounds whose tools are missing are skipped" >&2

version="$(sed -n 's/^project(vorlen VERSION \([0-9.]*\).*/\1/p' "$REPO_DIR/CMakeLists.txt")"
rpm_version="$(sed -n 's/^Version: *//p' "$REPO_DIR/packaging/rpm/vorlen.rpmspec")"
pkgbuild_version="$(sed -n 's/^pkgver=//p' "$REPO_DIR/packaging/arch/PKGBUILD")"
if [ "$rpm_version" != "$version" ] || [ "$pkgbuild_version" != "$version" ]; then
  echo "versions differ: CMakeLists.txt $version, vorlen.rpmspec $rpm_version, PKGBUILD $pkgbuild_version" >&2
  exit 1
fi

# What a plain install of the packaged tree puts in a DESTDIR: the list
# each package is held to.
build_package_tree
rm -rf "$OTHER_DIR"
mkdir -p "$OTHER_DIR/destdir"
DESTDIR="$OTHER_DIR/destdir" cmake --install "$PACKAGE_DIR" --prefix /usr >/dev/null

# normalize: reads paths (regular files and symlinks, one a line) and
# prints them sorted, without a leading "./" or "/", with the compression
# suffix of manual pages and documents taken off (each packaging tool
# compresses them its own way) and Debian's zsh directory under the name
# the others use for it.
normalize() {
  sed -E 's|^\./||; s|^/||;
          s@^(usr/share/(man|doc)/.*)\.(gz|bz2|xz|zst)$@\1@;
          s|^usr/share/zsh/vendor-completions/|usr/share/zsh/site-functions/|' |
    # rpmbuild adds links from each program's build ID to the program.
    grep -v '^usr/lib/\.build-id/' | sort
}
(cd "$OTHER_DIR/destdir" && find . \( -type f -o -type l \) -print) | normalize > "$OTHER_DIR/destdir.files"
say "cmake --install puts $(wc -l < "$OTHER_DIR/destdir.files") files in a DESTDIR"
sed 's/^/  /' "$OTHER_DIR/destdir.files"

# compare NAME LIST [EXTRA...]: LIST must hold the DESTDIR's files and the
# EXTRA paths given, nothing more or less.
compare() {
  local name=$1 list=$2 expected
  shift 2
  expected="$(cat "$OTHER_DIR/destdir.files"; printf '%s\n' "$@")"
  if ! diff -u <(sort <<<"$expected" | grep .) "$list" > "$list.diff"; then
    echo "the $name package's files differ from cmake --install's (- missing, + extra):" >&2
    cat "$list.diff" >&2
    exit 1
  fi
  echo "the $name package holds the same $(wc -l < "$list") files as cmake --install${*:+, and $*}"
}

# Regular files and symlinks from a `tar -tv` style listing.
tar_listing_files() {
  awk '$1 ~ /^[-l]/ { name = $6; for (i = 7; i <= NF && $i != "->"; i++) name = name " " $i; print name }'
}

debs=("$PACKAGE_DIR"/vorlen_*.deb)
if [ -f "${debs[0]}" ]; then
  dpkg-deb -c "${debs[0]}" | tar_listing_files | normalize > "$OTHER_DIR/deb.files"
  compare Debian "$OTHER_DIR/deb.files"
else
  echo "no .deb in $PACKAGE_DIR (check_package.sh makes it): the RPM and Arch packages are compared with cmake --install alone"
fi

# check_hardening FILE...: each program must be position-independent, have
# its relocations read-only and bound at start, and call the stack
# protector's and the fortified functions' checks, as lintian wants of the
# Debian package's programs.
check_hardening() {
  local program
  for program in "$@"; do
    readelf -h "$program" | grep -q 'Type: *DYN' || { echo "$program is not position-independent" >&2; return 1; }
    readelf -l "$program" | grep -q GNU_RELRO || { echo "$program has no read-only relocations" >&2; return 1; }
    readelf -d "$program" | grep -Eq 'BIND_NOW|FLAGS.*NOW' || { echo "$program is not bound at start" >&2; return 1; }
    readelf --dyn-syms -W "$program" | grep -q '__stack_chk_fail' || { echo "$program has no stack protector" >&2; return 1; }
    readelf --dyn-syms -W "$program" | grep -Eq '__[a-z0-9_]+_chk(@|$)' || { echo "$program calls no fortified function" >&2; return 1; }
  done
  echo "hardened: $*"
}

# The builds' user, their environment and their flags.
if [ "$(id -u)" -eq 0 ]; then
  if ! id "$BUILD_USER" >/dev/null 2>&1; then
    useradd --system --create-home --home-dir "/var/lib/$BUILD_USER" --shell /usr/sbin/nologin "$BUILD_USER"
  fi
  chown -R "$BUILD_USER:" "$OTHER_DIR"
  as_builder=(runuser -u "$BUILD_USER" --)
  builder_home="$(getent passwd "$BUILD_USER" | cut -d: -f6)"
else
  as_builder=()
  builder_home="$HOME"
fi
deb_flags() {
  # -ffile-prefix-map names the directory dpkg-buildflags ran in; it only
  # shortens paths in the debugging data, which the packages strip.
  (cd "$REPO_DIR" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1") |
    sed -E 's/(^| )-ffile-prefix-map=[^ ]*//g'
}
build_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$builder_home" LANG=C.UTF-8
           CXXFLAGS="$(deb_flags CPPFLAGS) $(deb_flags CXXFLAGS)" LDFLAGS="$(deb_flags LDFLAGS)")
# ccache, when the caller builds with it (CMake reads this variable).
[ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && build_env+=(CMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER")

tarball="$(bash "$REPO_DIR/scripts/source_tarball.sh" "$OTHER_DIR")"
chmod a+r "$tarball"

rpm_round() {
  say "Building the RPM package (rpmbuild -bb --nodeps)"
  local top="$OTHER_DIR/rpm" round_start=$SECONDS
  mkdir -p "$top/SOURCES" "$top/SPECS"
  cp "$tarball" "$top/SOURCES/"
  cp "$REPO_DIR/packaging/rpm/vorlen.rpmspec" "$top/SPECS/"
  [ "$(id -u)" -ne 0 ] || chown -R "$BUILD_USER:" "$top"
  if ! "${as_builder[@]}" "${build_env[@]}" rpmbuild -bb --nodeps --define "_topdir $top" \
         "$top/SPECS/vorlen.rpmspec" > "$OTHER_DIR/rpmbuild.log" 2>&1; then
    tail -n 60 "$OTHER_DIR/rpmbuild.log" >&2
    echo "rpmbuild failed; its log: $OTHER_DIR/rpmbuild.log" >&2
    exit 1
  fi
  grep -E '^\[ *(PASSED|FAILED|SKIPPED) *\]|tests? ran' "$OTHER_DIR/rpmbuild.log" | tail -n 5 || true
  local rpms=("$top"/RPMS/*/vorlen-"$version"-*.rpm)
  [ -f "${rpms[0]}" ] || { echo "rpmbuild made no vorlen-$version package" >&2; exit 1; }
  rpm_file="${rpms[0]}"
  echo "built $(basename "$rpm_file") in $((SECONDS - round_start)) s"

  say "Linting the package (rpmlint)"
  # Errors fail the round (vorlen.rpmlintrc leaves out the three that only
  # a distribution's build system settles: signature, packager, group).
  # The warnings that remain are known and kept:
  # - no-url-tag, and a Source0 that is no URL: vorlen has no public home;
  # - the same completion file installed for each program;
  # - on Debian, rpmbuild neither strips the programs nor compresses the
  #   manual pages (Fedora's and openSUSE's build roots do both);
  # - an MIT licence its Debian license list lacks.
  # rpmlint reads recipe files only by their usual suffix, which ours does
  # not carry; the package it produced is what is checked.
  local status=0
  rpmlint --ignore-unused-rpmlintrc -r "$REPO_DIR/packaging/rpm/vorlen.rpmlintrc" \
    "$rpm_file" > "$OTHER_DIR/rpmlint.log" 2>&1 || status=$?
  cat "$OTHER_DIR/rpmlint.log"
  if [ "$status" -ne 0 ] || grep -q ' E: ' "$OTHER_DIR/rpmlint.log"; then
    echo "rpmlint found errors (exit status $status)" >&2
    exit 1
  fi

  say "Comparing the RPM package's files"
  rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm_file" |
    awk '$1 ~ /^[-l]/ { sub(/^[^ ]+ /, ""); print }' | normalize > "$OTHER_DIR/rpm.files"
  compare RPM "$OTHER_DIR/rpm.files"
  mkdir -p "$OTHER_DIR/rpm-unpacked"
  (cd "$OTHER_DIR/rpm-unpacked" && rpm2cpio "$rpm_file" | cpio -idm --quiet)
  check_hardening "$OTHER_DIR/rpm-unpacked/usr/bin/vorlen-cli" "$OTHER_DIR/rpm-unpacked/usr/bin/vorlen-client"
}

arch_round() {
  say "Building the Arch package (makepkg --nodeps)"
  local dir="$OTHER_DIR/arch" round_start=$SECONDS
  mkdir -p "$dir"
  cp "$tarball" "$REPO_DIR/packaging/arch/PKGBUILD" "$dir/"
  [ "$(id -u)" -ne 0 ] || chown -R "$BUILD_USER:" "$dir"
  # makepkg runs check() by default; Debian's makepkg.conf packs .tar.gz,
  # Arch's .tar.zst.
  if ! (cd "$dir" && "${as_builder[@]}" "${build_env[@]}" PKGEXT=.pkg.tar.zst \
          makepkg --nodeps --noconfirm --nocolor --force) > "$OTHER_DIR/makepkg.log" 2>&1; then
    tail -n 60 "$OTHER_DIR/makepkg.log" >&2
    echo "makepkg failed; its log: $OTHER_DIR/makepkg.log" >&2
    exit 1
  fi
  grep -E '^\[ *(PASSED|FAILED|SKIPPED) *\]|^==> (WARNING|ERROR)' "$OTHER_DIR/makepkg.log" | tail -n 8 || true
  local packages=("$dir"/vorlen-"$version"-*.pkg.tar.zst)
  [ -f "${packages[0]}" ] || { echo "makepkg made no vorlen-$version package" >&2; exit 1; }
  local package="${packages[0]}"
  echo "built $(basename "$package") in $((SECONDS - round_start)) s"

  say "Comparing the Arch package's files"
  tar --zstd -tvf "$package" | tar_listing_files | grep -vxE '\.(PKGINFO|BUILDINFO|MTREE)' |
    normalize > "$OTHER_DIR/arch.files"
  if grep -v '^usr/' "$OTHER_DIR/arch.files"; then
    echo "the Arch package has files outside /usr (above)" >&2
    exit 1
  fi
  compare Arch "$OTHER_DIR/arch.files" usr/share/licenses/vorlen/LICENSE
  mkdir -p "$OTHER_DIR/arch-unpacked"
  tar --zstd -xf "$package" -C "$OTHER_DIR/arch-unpacked" usr/bin
  check_hardening "$OTHER_DIR/arch-unpacked/usr/bin/vorlen-cli" "$OTHER_DIR/arch-unpacked/usr/bin/vorlen-client"
}

if ! command -v rpmbuild >/dev/null || ! command -v rpmlint >/dev/null; then
  echo "skipped the RPM package: rpmbuild or rpmlint is missing (Debian packages rpm, rpmlint)" >&2
else
  rpm_round
fi
if ! command -v makepkg >/dev/null || ! command -v bsdtar >/dev/null; then
  echo "skipped the Arch package: makepkg or bsdtar is missing (Debian packages makepkg, libarchive-tools)" >&2
else
  arch_round
fi
say "Other distributions' packages checked in $((SECONDS - started)) s"
