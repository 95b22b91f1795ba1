#!/usr/bin/env bash
# Packs the source tree as vorlen-VERSION.tar.gz (every file git tracks,
# under one top directory vorlen-VERSION/), the tarball the RPM spec and the
# PKGBUILD build from. VERSION is the one in project() in CMakeLists.txt.
# Changes to tracked files that are not committed yet go in too, so a
# package can be tried before the commit; untracked files never do.
#
#   scripts/source_tarball.sh [DIR]    # writes DIR/vorlen-VERSION.tar.gz
#                                      # (DIR defaults to the current one)
# Prints the tarball's path.
set -euo pipefail
REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

out_dir="${1:-.}"
mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"

version="$(sed -n 's/^project(vorlen VERSION \([0-9.]*\).*/\1/p' "$REPO_DIR/CMakeLists.txt")"
[ -n "$version" ] || { echo "no version in project() in CMakeLists.txt" >&2; exit 1; }

cd "$REPO_DIR"
# `git stash create` makes a commit of the work tree without touching it or
# the stash; it prints nothing when the tree is clean.
tree="$(git stash create)"
tarball="$out_dir/vorlen-$version.tar.gz"
git archive --format=tar.gz --prefix="vorlen-$version/" -o "$tarball" "${tree:-HEAD}"
echo "$tarball"
