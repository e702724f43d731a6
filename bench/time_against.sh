#!/usr/bin/env bash
# Times the current build against a reference build on the same machine, in
# one run: the whole-song render alternately with each build (medians of
# RUNS runs; the reference on one thread where it has --threads), --threads 1
# and 8, peak memory, and the device benchmarks of both builds.
#
#   bench/time_against.sh [REF] [MODULE] [RUNS]
#
# REF defaults to perf-baseline, MODULE to build/song.zef, RUNS to 5. The
# reference is built from `git archive` into $ZEF_WORK (/tmp/zef-compare).
set -euo pipefail
ref=${1:-perf-baseline}
root=$(git rev-parse --show-toplevel)
module=${2:-$root/build/song.zef}
runs=${3:-5}
work=${ZEF_WORK:-/tmp/zef-compare}
base_src="$work/base-$(git rev-parse --short "$ref")"
current="$root/build"
if [ ! -x "$base_src/build/zef" ]; then
    rm -rf "$base_src" && mkdir -p "$base_src"
    git -C "$root" archive "$ref" | tar -x -C "$base_src"
    cmake -S "$base_src" -B "$base_src/build" -DCMAKE_BUILD_TYPE=Release -DZEF_TESTS=OFF -DZEF_BENCH=OFF > /dev/null
    make -C "$base_src/build" -j8 zef > /dev/null
fi
# Whole-process wall time, without --stats: what --stats reports differs
# between builds (loudness measurement takes a second of its own).
seconds() { /usr/bin/time -f %e "$@" --quiet -o /dev/null 2>&1 | tail -1; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
threads_flag() { "$1" render --help | grep -q -- --threads && echo "--threads $2"; }
declare -A times
for i in $(seq 1 "$runs"); do
    # The reference on one thread too, where it has the option.
    times[ref]+="$(seconds "$base_src/build/zef" render "$module" $(threads_flag "$base_src/build/zef" 1))"$'\n'
    times[t1]+="$(seconds "$current/zef" render "$module" --threads 1)"$'\n'
    times[t8]+="$(seconds "$current/zef" render "$module" --threads 8)"$'\n'
done
ref_s=$(printf '%s' "${times[ref]}" | median)
t1_s=$(printf '%s' "${times[t1]}" | median)
t8_s=$(printf '%s' "${times[t8]}" | median)
peak() { /usr/bin/time -f %M "$@" --quiet -o /dev/null 2>&1 | tail -1; }
echo "module: $module ($runs runs each, alternating; load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-22s %8s s  peak %6s KiB\n' "$ref" "$ref_s" "$(peak "$base_src/build/zef" render "$module")"
printf '%-22s %8s s  peak %6s KiB  %.2fx\n' "current --threads 1" "$t1_s" "$(peak "$current/zef" render "$module" --threads 1)" \
    "$(echo "$ref_s / $t1_s" | bc -l)"
printf '%-22s %8s s  peak %6s KiB  %.2fx over --threads 1\n' "current --threads 8" "$t8_s" \
    "$(peak "$current/zef" render "$module" --threads 8)" "$(echo "$t1_s / $t8_s" | bc -l)"
# The device benchmarks build against the reference's library, which needs
# the reference to have the same folders and device registry.
if [ "${ZEF_DEVICES:-1}" = 1 ] && [ ! -f "$base_src/song/device_registry.cc" ] && [ ! -f "$base_src/devices/device_registry.cc" ]; then
    echo "(no device benchmarks: $ref predates the device registry)"
elif [ "${ZEF_DEVICES:-1}" = 1 ]; then
    g++ -O3 -DNDEBUG -std=c++20 -ffp-contract=off -DZEF_BENCH_REFERENCE -I"$base_src" -I"$root" \
        "$root/bench/device_bench.cc" "$base_src/build/libzefengine.a" -lbenchmark -lpthread -o "$work/ref_bench"
    filter='Device|PolySynthVoices/voices:(1|2)/'
    echo "== $ref"; "$work/ref_bench" --benchmark_filter="$filter" --benchmark_min_time=0.3 2>/dev/null | grep -E '^(Device|Poly)'
    echo "== current"; "$current/bench/zef_bench" --benchmark_filter="$filter" --benchmark_min_time=0.3 2>/dev/null | grep -E '^(Device|Poly)'
fi
