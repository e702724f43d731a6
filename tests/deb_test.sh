#!/usr/bin/env bash
# The Debian packages that `make deb` built: named with the project's
# version, the shared libraries they link declared as dependencies by
# dpkg-shlibdeps, no lintian errors, and installed by dpkg (into a root of
# their own, so that the test needs no rights and leaves the system alone):
# zef runs from PATH, man shows its page, and removing them leaves no file.
#   deb_test.sh DEB_BUILD_DIR
set -euo pipefail
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "deb_test: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
tool=$build/zef_${version}_$arch.deb dev=$build/libzef-dev_${version}_$arch.deb
[[ -n $version && -f $tool && -f $dev ]] || fail "no zef and libzef-dev packages of version '$version' in $build"

for deb in "$tool" "$dev"; do
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "$deb has version $(dpkg-deb -f "$deb" Version)"
done
depends=$(dpkg-deb -f "$tool" Depends)
for library in libc6 libstdc++6; do
  tr ',' '\n' <<< "$depends" | sed 's/ *(.*//; s/^ *//' | grep -qxF "$library" || fail "zef does not depend on $library: '$depends'"
done
# Only the public header is packaged.
headers=$(dpkg-deb -c "$dev" | awk '{print $6}' | grep '^\./usr/include/.*[^/]$')
[[ $headers == "./usr/include/zef/zef.h" ]] || fail "libzef-dev holds the headers $headers"

# lintian refuses to run as root unless told; its findings are shown in full
# (none at all when the packages are clean), and any error fails the test.
status=0
lintian --allow-root --fail-on error --info "$tool" "$dev" > "$dir/lintian.txt" 2>&1 || status=$?
grep -v '^N:' "$dir/lintian.txt" || true
[[ $status -eq 0 ]] || fail "lintian reports errors or could not run (status $status)"

# dpkg installs both into an empty root of their own. The system's libraries
# are not in that root, so their dependencies are checked above instead.
root=$dir/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
install=(dpkg --root="$root" --force-not-root --force-depends --log=/dev/null)
"${install[@]}" -i "$tool" "$dev" > "$dir/dpkg.log" 2>&1 || { cat "$dir/dpkg.log"; fail "dpkg -i failed"; }
PATH=$root/usr/bin:$PATH
[[ $(command -v zef) == "$root/usr/bin/zef" ]] || fail "zef is not on PATH after installing"
zef --help | grep -q '^usage: zef COMMAND' || fail "zef --help from PATH"
zef --version > "$dir/version"
grep -qx "zef $version" "$dir/version" && grep -q '^commit: ' "$dir/version" && grep -q '^features: ' "$dir/version" ||
  { cat "$dir/version"; fail "zef --version lacks the version, commit or features"; }
man -l "$root/usr/share/man/man1/zef.1.gz" 2>&1 > /dev/null | { ! grep .; } || fail "man -l warns about zef.1"
[[ -f $root/usr/share/bash-completion/completions/zef && -f $root/usr/share/zsh/site-functions/_zef ]] ||
  fail "completion not installed"
"${install[@]}" --purge zef libzef-dev > "$dir/dpkg.log" 2>&1 || { cat "$dir/dpkg.log"; fail "dpkg --purge failed"; }
left=$(find "$root" -type f ! -path "$root/var/lib/dpkg/*")
[[ -z $left ]] || fail "files left after removing the packages: $left"
