#!/usr/bin/env bash
# zef diff --play through real ALSA (the file plugin over a null device):
# without a terminal it plays the rows around the first difference of A,
# then of B, and the device gets exactly what `zef render --rows` writes.
set -euo pipefail
zef=$(realpath "$1") fixture=$(realpath "$2")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cp "$fixture" "$dir/a.zefs"
sed 's/^  32: G-1$/  32: B-1/' "$fixture" > "$dir/b.zefs"
cmp -s "$dir/a.zefs" "$dir/b.zefs" && fail "the fixture has no bass note at row 32 to edit"
printf 'pcm.!default { type file slave.pcm { type null } file "%s" format "raw" }\n' "$dir/out.raw" > "$dir/capture.conf"
export ALSA_CONFIG_PATH=$dir/capture.conf

set +e
timeout 60 "$zef" diff "$dir/a.zefs" "$dir/b.zefs" --play < /dev/null > "$dir/report"
status=$?
set -e
test "$status" -eq 1 || fail "exit status $status, not 1 (the renders differ)"
line=$(grep '^played rows' "$dir/report") || fail "no closing line: $(cat "$dir/report")"
first=$(sed -E 's/^played rows ([0-9]+)-([0-9]+) .*/\1/' <<< "$line")
last=$(sed -E 's/^played rows ([0-9]+)-([0-9]+) .*/\2/' <<< "$line")
# The edit is in the bar of row 32: the window starts a bar before it.
test "$first" -eq 16 || fail "the window starts at row $first, not 16"
: > "$dir/want.raw"
for song in a b; do
    "$zef" render "$dir/$song.zefs" --rows "$first:$((last + 1))" --quiet -o "$dir/$song.wav"
    tail -c +45 "$dir/$song.wav" >> "$dir/want.raw"
done
cmp "$dir/out.raw" "$dir/want.raw" || fail "the device got other samples than zef render writes for A, then B"
echo "diff --play: ok"
