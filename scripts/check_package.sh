#!/usr/bin/env bash
# Builds the Debian package from a Release tree of its own compiled with
# Debian's hardening flags, lints it (no hardening tag may remain), installs
# it the way a user does (apt-get install ./vorlen_….deb), runs the
# installed programs and finds their manual pages, then removes it and
# checks that nothing it brought is left. Installing needs root; elsewhere
# the package is built and linted only. Run by test.sh after the Release
# round.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_package_tree
say "Building the Debian package"
rm -f "$PACKAGE_DIR"/vorlen_*.deb
(cd "$PACKAGE_DIR" && cpack -G DEB)
packages=("$PACKAGE_DIR"/vorlen_*.deb)
if [ "${#packages[@]}" -ne 1 ] || [ ! -f "${packages[0]}" ]; then
  echo "expected one vorlen_*.deb in $PACKAGE_DIR, found: ${packages[*]}" >&2
  exit 1
fi
deb="${packages[0]}"

say "Linting it"
# lintian dislikes running as root but works; its notes on that go away.
# Its hardening tags are notes for information, shown only with
# --display-info and failing nothing by themselves, so they are looked for
# here: a program built without the flags above must fail the round.
lint_status=0
lint="$(lintian --fail-on error --display-info --tag-display-limit 0 "$deb" 2> >(grep -v 'running with root privileges' >&2))" ||
  lint_status=$?
[ -z "$lint" ] || printf '%s\n' "$lint"
[ "$lint_status" -eq 0 ] || exit "$lint_status"
if grep -q 'hardening-' <<<"$lint"; then
  echo "the packaged programs lack hardening (lintian's tags above)" >&2
  exit 1
fi
echo "no hardening tags: every packaged program is fortified and bound at start"

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the package is built and linted, but not installed" >&2
  exit 0
fi
if dpkg-query -W -f='${Status}' vorlen 2>/dev/null | grep -q 'install ok installed'; then
  echo "a vorlen package is installed on this machine already; leaving it in place" >&2
  exit 0
fi
# dpkg quietly takes over files that no package owns; a program installed by
# hand would then vanish with the package.
taken=()
while read -r path; do
  [ -e "$path" ] && [ ! -d "$path" ] && taken+=("$path")
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|')
if [ "${#taken[@]}" -ne 0 ]; then
  echo "not installing the package: it would replace ${taken[*]}" >&2
  exit 0
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vorlen-package.XXXXXX")"
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=120 "$@"
}
cleanup() {
  # A failed check must not leave the package on the machine.
  if dpkg-query -W -f='${Status}' vorlen 2>/dev/null | grep -q 'install ok installed'; then
    apt_get remove -y vorlen >/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Directories that exist before the install stay after the removal.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep . |
  while read -r path; do [ -d "$path" ] && echo "$path"; done > "$WORK/existing-dirs" || true

say "Installing it"
apt_get install -y "$deb"
dpkg -L vorlen > "$WORK/installed"

say "Running the installed programs"
mkdir "$WORK/home"
if [ ! -e /usr/share/man/man1/vorlen-cli.1.gz ] &&
   grep -qs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  echo "dpkg is set to leave out manual pages on this machine (/etc/dpkg/dpkg.cfg.d)" >&2
  exit 1
fi
# The reduced front-end is installed as vorlen-client and names itself so.
for program in vorlen-cli vorlen-client; do
  HOME="$WORK/home" "/usr/bin/$program" --help > "$WORK/help"
  head -n 1 "$WORK/help"
  grep -q "^usage: $program " "$WORK/help"
  page="$(man -w "$program")"
  echo "$page"
  [ "$page" = "/usr/share/man/man1/$program.1.gz" ]
done

say "Loading the installed completions as each shell does"
# Each shell with its own default search path, nothing added.
HOME="$WORK/home" bash --norc --noprofile -c \
  'source /usr/share/bash-completion/bash_completion &&
   __load_completion vorlen-cli && complete -p vorlen-cli &&
   __load_completion vorlen-client && complete -p vorlen-client'
HOME="$WORK/home" zsh -f -c \
  'autoload -Uz compinit && compinit -u -D && print -r -- "zsh: vorlen-cli -> $_comps[vorlen-cli]" &&
   [[ $_comps[vorlen-cli] == _vorlen-cli && $_comps[vorlen-client] == _vorlen-cli ]]'
HOME="$WORK/home" fish -c \
  'complete -C "vorlen-client install --" | string match -q -- "--replace*"
   and echo "fish: vorlen-client install -- offers --replace"
   and not complete -C "vorlen-client wiz" | string match -q -- "wizard-install*"
   and echo "fish: vorlen-client has no wizard-install"'

say "Removing it"
apt_get remove -y vorlen
# Without configuration files a removed package is "not-installed" at once.
status="$(dpkg-query -W -f='${Status}' vorlen 2>/dev/null || true)"
case "$status" in
  ""|*" not-installed") ;;
  *) echo "after removal dpkg still has vorlen as: $status" >&2; exit 1 ;;
esac
left=()
while read -r path; do
  [ "$path" = "/." ] && continue
  grep -qxF "$path" "$WORK/existing-dirs" && continue
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done < "$WORK/installed"
if [ "${#left[@]}" -ne 0 ]; then
  printf 'left behind after removal: %s\n' "${left[@]}" >&2
  exit 1
fi
echo "installed $(wc -l < "$WORK/installed") paths, none left after removal"
