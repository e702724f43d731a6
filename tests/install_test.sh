#!/usr/bin/env bash
# Installs the build into a temporary prefix as a user would, then builds
# the C example against what was installed, once through pkg-config and once
# through find_package(zef) in a small CMake project, and runs both: their
# samples must be those of the tool from the build tree.
#   install_test.sh BUILD_DIR C_COMPILER
set -euo pipefail
build=$1 cc=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

prefix=$dir/prefix
cmake --install "$build" --prefix "$prefix" > "$dir/install.log"

# Only the public header is installed, and the library with it.
headers=$(cd "$prefix/include" && find . -type f)
[[ $headers == "./zef/zef.h" ]] || fail "installed headers: $headers"
libdir=$(dirname "$(find "$prefix" -name libzef.a)")
[[ -f $libdir/pkgconfig/zef.pc && -f $libdir/cmake/zef/zefConfig.cmake ]] || fail "no zef.pc or zefConfig.cmake beside $libdir/libzef.a"
for file in bin/zef bin/zef2wav share/bash-completion/completions/zef share/zsh/site-functions/_zef \
            share/doc/zef/zef.md share/doc/zef/song-format.md share/doc/libzef-dev/examples/render_raw.c; do
  [[ -f $prefix/$file ]] || fail "$file not installed"
done
# `man zef` finds the installed pages through the prefix's share/man.
for page in zef zef2wav; do
  compgen -G "$prefix/share/man/man1/$page.1*" > /dev/null || fail "$page.1 not installed"
  if command -v man > /dev/null; then
    found=$(MANPATH=$prefix/share/man man -w "$page") || fail "man finds no $page page under the prefix"
    [[ $found == "$prefix"/share/man/man1/$page.1* ]] || fail "man finds $found for $page"
  fi
done

# The installed tool runs from its prefix alone.
"$prefix/bin/zef" --version | grep -q "^zef [0-9]" || fail "installed zef --version"
"$prefix/bin/zef" --help > /dev/null

module=$build/song.zef
example=$prefix/share/doc/libzef-dev/examples/render_raw.c
"$build/zef" render "$module" --format f32 --quiet -o "$dir/f32.wav"
tail -c +59 "$dir/f32.wav" > "$dir/expected.raw"

# pkg-config: a C compiler and nothing else.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[[ $(pkg-config --modversion zef) == "$("$prefix/bin/zef" --version | sed -n 's/^zef //p')" ]] || fail "zef.pc has another version"
"$cc" -std=c99 -Wall -Werror $(pkg-config --cflags zef) "$example" -o "$dir/render_raw_pc" $(pkg-config --libs zef)
"$dir/render_raw_pc" "$module" > "$dir/pc.raw"
cmp "$dir/expected.raw" "$dir/pc.raw" || fail "pkg-config build renders other samples"

# find_package(zef) in a project of its own, in C only.
mkdir "$dir/project"
cp "$example" "$dir/project/"
cat > "$dir/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(embed LANGUAGES C)
find_package(zef 0.1 REQUIRED)
add_executable(render_raw render_raw.c)
target_link_libraries(render_raw PRIVATE zef::zef)
CMAKE
cmake -S "$dir/project" -B "$dir/project/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" > "$dir/project.log" || { cat "$dir/project.log"; fail "configuring the CMake project"; }
cmake --build "$dir/project/build" > "$dir/project-build.log" || { cat "$dir/project-build.log"; fail "building the CMake project"; }
"$dir/project/build/render_raw" "$module" > "$dir/cmake.raw"
cmp "$dir/expected.raw" "$dir/cmake.raw" || fail "find_package build renders other samples"

# DESTDIR stages the files under it, with the final prefix written into them,
# and nothing lands outside DESTDIR/PREFIX.
DESTDIR=$dir/stage cmake --install "$build" --prefix /opt/zef > /dev/null
outside=$(cd "$dir/stage" && find . -type f ! -path './opt/zef/*')
[[ -z $outside ]] || fail "installed outside the prefix: $outside"
grep -qx "prefix=/opt/zef" "$(find "$dir/stage" -name zef.pc)" || fail "staged zef.pc does not name /opt/zef"
