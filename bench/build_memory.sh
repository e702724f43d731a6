#!/usr/bin/env bash
# The peak memory of `zef build` against the size of its source, for long
# sources of each kind of line: one row line of 1.45 million cells, 3.5
# million row lines, ramp lines and the shortest play lines (each about
# 60 MB). Prints each figure and fails when a source of rows or ramps takes
# more than 4 times its size plus 64 MiB.
#   bench/build_memory.sh [BUILD]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
zef=${1:-build}/zef
[ -x "$zef" ] || { echo "bench/build_memory.sh: $zef is missing: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench/build_memory.sh: /usr/bin/time is needed (the time package)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
set +o pipefail  # `yes | head` ends yes with SIGPIPE
head='bpm 125\nrows_per_beat 4\nchannel m master-track\nchannel p poly-synth voices=3\n'
{ printf "$head"'track p\n0:'; yes ' cutoff=12 resonance=40 note1=C-4 note3=E-4' | head -n 1450000 | tr -d '\n'
  printf '\nend\n'; } > "$work/single.zefs"
{ printf "$head"'track p\n'; seq 0 3499999 | awk '{ printf "%d: cutoff=%d\n", $1 % 65535, $1 % 200 }'
  printf 'end\n'; } > "$work/lines.zefs"
{ printf "$head"'track p\n'; seq 0 1699999 | awk '{ printf "ramp cutoff=%d..%d rows=0..65534\n", $1 % 200, $1 % 7 }'
  printf 'end\n'; } > "$work/ramps.zefs"
{ printf "$head"'phrase q length=1\n0: cutoff=1\nend\ntrack p\n'; yes 'play q at=0' | head -n 5000000
  printf 'end\n'; } > "$work/plays.zefs"
set -o pipefail
status=0
for kind in single lines ramps plays; do
  source=$work/$kind.zefs
  bytes=$(stat -c %s "$source")
  # A build that the compiler refuses still reads and lays the whole source.
  /usr/bin/time -o "$work/time" -f '%M' "$zef" build "$source" -o "$work/$kind.zef" > /dev/null 2>&1 || true
  kb=$(tail -n 1 "$work/time")
  ratio=$(awk -v kb="$kb" -v b="$bytes" 'BEGIN { printf "%.2f", kb * 1024 / b }')
  printf '%-7s %10d bytes of source, peak %8d KiB, %s x the source\n' "$kind" "$bytes" "$kb" "$ratio"
  if [ "$kind" != plays ] && [ $((kb * 1024)) -gt $((4 * bytes + 64 * 1048576)) ]; then
    echo "  more than 4 x the source + 64 MiB" >&2
    status=1
  fi
done
exit $status
