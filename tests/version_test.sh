#!/usr/bin/env bash
# zef --version: the project's version, the commit of the build and the
# features registered in CMake; and the commit lookup itself on a tree that
# is a git checkout, one with changes, one inside another repository, and one
# outside any.
#   version_test.sh ZEF VERSION FEATURES SOURCE_DIR
set -euo pipefail
zef=$1 version=$2 features=$3 source=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "version_test: $*" >&2; exit 1; }

"$zef" --version > "$dir/out"
[[ $(sed -n 1p "$dir/out") == "zef $version" ]] || fail "first line: $(sed -n 1p "$dir/out")"
[[ $(sed -n 3p "$dir/out") == "features: $features" ]] || fail "third line: $(sed -n 3p "$dir/out")"
commit=$(sed -n 's/^commit: //p' "$dir/out")
# A commit of this checkout (HEAD when the build is up to date; which one
# exactly is checked on a scratch repository below).
if git -C "$source" rev-parse HEAD > /dev/null 2>&1; then
  [[ ${commit%-modified} =~ ^[0-9a-f]{12}$ ]] && git -C "$source" cat-file -e "${commit%-modified}^{commit}" ||
    fail "commit '$commit' is not a commit of $source"
else
  [[ $commit == unknown ]] || fail "commit $commit outside a git checkout"
fi

command -v git > /dev/null || exit 0
# What cmake/build_info.cmake writes for a source folder.
commit_of() {
  rm -f "$dir/info.h"
  cmake -DSOURCE_DIR="$1" -DGIT="$(command -v git)" -DVERSION=1.2.3 -DFEATURES=none -DOUTPUT="$dir/info.h" \
        -P "$source/cmake/build_info.cmake"
  sed -n 's/^#define ZEF_BUILD_COMMIT "\(.*\)"$/\1/p' "$dir/info.h"
}
mkdir "$dir/plain" "$dir/repo"
[[ $(commit_of "$dir/plain") == unknown ]] || fail "a folder outside git has a commit"
git() { command git -C "$dir/repo" -c user.name=test -c user.email=test@example.org "$@"; }
git init -q
echo one > "$dir/repo/file"
git add file && git commit -qm one
head=$(git rev-parse --short=12 HEAD)
[[ $(commit_of "$dir/repo") == "$head" ]] || fail "a checkout's commit is not $head"
echo two > "$dir/repo/file"
[[ $(commit_of "$dir/repo") == "$head-modified" ]] || fail "a changed checkout is not marked modified"
mkdir "$dir/repo/unpacked"
[[ $(commit_of "$dir/repo/unpacked") == unknown ]] || fail "a folder inside another repository took its commit"
