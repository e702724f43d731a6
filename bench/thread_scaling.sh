#!/usr/bin/env bash
# Whole-process wall time of a render on 1 to 15 threads, alternating the
# thread counts run after run (so that load from elsewhere falls on all of
# them alike), medians of RUNS runs, and the speed-up over one thread.
#
#   bench/thread_scaling.sh [MODULE] [RUNS] [ZEF]
#
# MODULE defaults to build/song.zef, RUNS to 5, ZEF to build/zef (another
# build's zef compares side by side). THREADS="1 2 4 8 12 15" by default.
# build/bench/zef_walk_profile MODULE THREADS prints where a threaded
# render's time goes: its chains' busy times and critical path.
set -euo pipefail
root=$(git rev-parse --show-toplevel)
module=${1:-$root/build/song.zef}
runs=${2:-5}
zef=${3:-$root/build/zef}
read -r -a counts <<< "${THREADS:-1 2 4 8 12 15}"
seconds() { /usr/bin/time -f %e "$zef" render "$module" --threads "$1" --quiet -o /dev/null 2>&1 | tail -1; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
declare -A times
for _ in $(seq 1 "$runs"); do
    for t in "${counts[@]}"; do times[$t]+="$(seconds "$t")"$'\n'; done
done
echo "module: $module ($runs runs each, alternating; load at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
one=$(printf '%s' "${times[${counts[0]}]}" | median)
for t in "${counts[@]}"; do
    s=$(printf '%s' "${times[$t]}" | median)
    printf 'threads %2d  %6s s  %5.2fx\n' "$t" "$s" "$(echo "$one / $s" | bc -l)"
done
