#!/usr/bin/env bash
# The C example renders the module through the public interface: its raw
# floats must be the sample data of `zef render --format f32`, byte for byte.
set -euo pipefail
render_raw=$1 zef=$2 module=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$render_raw" "$module" > "$dir/raw"
"$zef" render "$module" --format f32 --quiet -o "$dir/f32.wav"
tail -c +59 "$dir/f32.wav" > "$dir/f32.raw"   # after the 58-byte header
test -s "$dir/raw"
cmp "$dir/raw" "$dir/f32.raw"
# A file that is not a module: one message, exit 2.
printf 'nope' > "$dir/bad.zef"
set +e
"$render_raw" "$dir/bad.zef" > /dev/null 2> "$dir/err"
status=$?
set -e
test "$status" -eq 2
grep -q "bad.zef: .*offset" "$dir/err"
