#!/usr/bin/env bash
# Renders generated modules with a reference build and with the current
# build and compares every output byte: 16-bit and float WAVs, stems, and
# (when the current build has --threads) renders on 1, 2 and 8 threads.
#
#   bench/compare_outputs.sh [REF] [COUNT]
#
# REF (default perf-baseline) is built once from `git archive` into
# $ZEF_WORK (default /tmp/zef-compare); the current build is ./build.
# COUNT random modules (default 300) plus the song-like module, the
# embedded song and the poly scaling module are compared.
set -euo pipefail
ref=${1:-perf-baseline}
count=${2:-300}
root=$(git rev-parse --show-toplevel)
work=${ZEF_WORK:-/tmp/zef-compare}
base_src="$work/base-$(git rev-parse --short "$ref")"
current="$root/build"
mkdir -p "$work"
if [ ! -x "$base_src/build/zef" ]; then
    rm -rf "$base_src" && mkdir -p "$base_src"
    git -C "$root" archive "$ref" | tar -x -C "$base_src"
    cmake -S "$base_src" -B "$base_src/build" -DCMAKE_BUILD_TYPE=Release -DZEF_TESTS=OFF -DZEF_BENCH=OFF > /dev/null
    make -C "$base_src/build" -j8 zef > /dev/null
fi
base="$base_src/build/zef"
mods="$work/modules"
out="$work/out"
rm -rf "$mods" "$out" && mkdir -p "$mods" "$out"
"$current/bench/zef_modgen" song "$mods/songlike.zef" 600
"$current/bench/zef_modgen" poly 6 200 "$mods/poly6.zef"
cp "$current/song.zef" "$mods/embedded.zef"
for seed in $(seq 1 "$count"); do "$current/bench/zef_modgen" random "$seed" "$mods/random$seed.zef"; done

threads=()
if "$current/zef" render --help | grep -q -- --threads; then threads=(1 2 8); fi

digest() { sha256sum "$@" | cut -d' ' -f1 | sha256sum | cut -c1-16; }
failures=0
n=0
for module in "$mods"/*.zef; do
    name=$(basename "$module" .zef)
    n=$((n + 1))
    want_stems=0
    [ $((n % 10)) -eq 1 ] && want_stems=1
    for build in base current; do
        zef=$base; [ $build = current ] && zef="$current/zef"
        "$zef" render "$module" -o "$out/$name.$build.s16.wav" --quiet
        "$zef" render "$module" -o "$out/$name.$build.f32.wav" --format f32 --quiet
        if [ $want_stems = 1 ]; then
            "$zef" render "$module" -o /dev/null --quiet --stems "$out/$name.$build.stems"
        fi
    done
    expected=$(digest "$out/$name.base.s16.wav" "$out/$name.base.f32.wav")
    got=$(digest "$out/$name.current.s16.wav" "$out/$name.current.f32.wav")
    if [ "$expected" != "$got" ]; then echo "DIFFERS: $name"; failures=$((failures + 1)); fi
    if [ $want_stems = 1 ] && ! diff -r -q "$out/$name.base.stems" "$out/$name.current.stems" > /dev/null; then
        echo "STEMS DIFFER: $name"; failures=$((failures + 1))
    fi
    for t in "${threads[@]}"; do
        "$current/zef" render "$module" -o "$out/$name.t$t.s16.wav" --quiet --threads "$t"
        "$current/zef" render "$module" -o "$out/$name.t$t.f32.wav" --format f32 --quiet --threads "$t"
        got=$(digest "$out/$name.t$t.s16.wav" "$out/$name.t$t.f32.wav")
        if [ "$expected" != "$got" ]; then echo "DIFFERS with $t threads: $name"; failures=$((failures + 1)); fi
        rm -f "$out/$name.t$t."*
    done
    rm -f "$out/$name."*.wav
done
echo "$n modules compared against $ref, $failures differences"
[ $failures -eq 0 ]
