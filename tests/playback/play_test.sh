#!/usr/bin/env bash
# zef play and zef watch through real ALSA: the file plugin over a null
# device captures the exact bytes that reach the device. They must be those
# that `zef render` writes for the same rows.
set -euo pipefail
zef=$(realpath "$1") fixture=$(realpath "$2")
dir=$(mktemp -d)
watcher=
cleanup() {
    if [ -n "$watcher" ]; then kill "$watcher" 2> /dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cp "$fixture" "$dir/small.zefs"
"$zef" build "$dir/small.zefs" -o "$dir/small.zef"
printf 'pcm.!default { type file slave.pcm { type null } file "%s" format "raw" }\n' "$dir/out.raw" > "$dir/capture.conf"
export ALSA_CONFIG_PATH=$dir/capture.conf

# The sample data of `zef render FILE ARGS...`, repeated PASSES times, in FILE.raw.
expected() {
    local out=$1 passes=$2 file=$3
    shift 3
    "$zef" render "$file" "$@" --quiet -o "$dir/expected.wav"
    tail -c +45 "$dir/expected.wav" > "$dir/one.raw"   # after the 44-byte header
    : > "$out"
    for ((k = 0; k < passes; ++k)); do cat "$dir/one.raw" >> "$out"; done
}

# name | file | zef play options | zef render options | passes
while IFS='|' read -r name file play_options render_options passes; do
    rm -f "$dir/out.raw"
    # shellcheck disable=SC2086
    timeout 60 "$zef" play "$dir/$file" $play_options < /dev/null > "$dir/line" || fail "$name: exit status $?"
    # shellcheck disable=SC2086
    expected "$dir/want.raw" "$passes" "$dir/small.zef" $render_options
    cmp "$dir/out.raw" "$dir/want.raw" || fail "$name: the device got other samples than zef render writes"
    grep -q "played" "$dir/line" || fail "$name: no closing line"
    test "$(wc -l < "$dir/line")" -eq 1 || fail "$name: more than one line"
done << 'CASES'
whole song|small.zef|||1
source compiled in memory|small.zefs|||1
seek to a row mid-song|small.zef|--rows 20:41|--rows 20:41|1
a loop three times|small.zef|--rows 16:32 --loop=3|--rows 16:32|3
mute and solo|small.zef|--mute 4 --solo 1,3 --rows 8:48 --threads 3|--mute 4 --solo 1,3 --rows 8:48|1
a MIDI port that is not there|small.zef|--midi nosuch:0|--rows 0:48|1
CASES

# Failures: one clear line, the status, and no hang (timeout).
printf 'song "x"\nbpm 120\nbogus line\n' > "$dir/bad.zefs"
printf 'pcm.!default { type hw card 31 }\n' > "$dir/none.conf"
printf 'pcm.!default { type file slave.pcm { type null } file "/dev/full" format "raw" }\n' > "$dir/full.conf"
# name | ALSA configuration | arguments | status | message
while IFS='|' read -r name conf args want message; do
    set +e
    # shellcheck disable=SC2086
    ALSA_CONFIG_PATH=$dir/$conf timeout 20 "$zef" play $args < /dev/null > /dev/null 2> "$dir/err"
    status=$?
    set -e
    test "$status" -eq "$want" || fail "$name: exit status $status, not $want"
    grep -q -- "$message" "$dir/err" || fail "$name: no '$message' in: $(cat "$dir/err")"
    test "$(grep -vc "^usage:" "$dir/err")" -eq 1 || fail "$name: more than one line: $(cat "$dir/err")"
done << CASES
no audio device|none.conf|$dir/small.zef|1|cannot open audio device 'default'
no such device|capture.conf|$dir/small.zef --device nosuch|1|cannot open audio device 'nosuch'
the device fails in the middle|full.conf|$dir/small.zef --loop|1|audio output failed
errors in the source|capture.conf|$dir/bad.zefs|2|bad.zefs:3:1: error:
a row outside the song|capture.conf|$dir/small.zef --rows 0:49|2|outside the song
a MIDI port that is not there: one line, and it plays|capture.conf|$dir/small.zef --midi nosuch:0|0|MIDI: .*; playing without MIDI
a MIDI map to no channel|capture.conf|$dir/small.zefs --midi-map 1=nosuch|2|--midi-map: no channel 'nosuch' in the song
a MIDI map of no MIDI channel|capture.conf|$dir/small.zefs --midi-map 17=bass|2|MIDI channels 1 to 16
CASES

# zef watch: a save with an error leaves the old song playing; saves by
# rename switch to the new song at the present position. The first edit is
# at row 0 (behind the play position: rows render again, on the preparing
# thread when they are many), the second at row 46 (mostly ahead of it: the
# live state goes on), the third a hi-hat's level at row 2, whose effect is
# gone at the next hit (rows render again only until the new song's state is
# the old one's, then the old song's states serve). The device gets each version's samples up to the
# frame of the next switch, then the next version's from that frame.
wait_for() {  # CONDITION...: up to 20 s
    for ((k = 0; k < 400; ++k)); do
        if "$@"; then return 0; fi
        sleep 0.05
    done
    fail "timed out waiting for: $*"
}
switched() { test "$(grep -c "switched at row" "$dir/err")" -eq "$1"; }  # TIMES
# The capture grows by two passes: an edit is heard in every pass after it.
two_more_passes() {
    local want=$(($(stat -c %s "$dir/out.raw") + 2 * 907200))
    wait_for grown "$want"
}
grown() { test "$(stat -c %s "$dir/out.raw")" -ge "$1"; }
save() {  # SOURCE: written beside and renamed over, as many editors save
    cp "$1" "$dir/live.tmp" && mv "$dir/live.tmp" "$dir/live.zefs"
}
cp "$dir/small.zefs" "$dir/live.zefs"
sed 's/^   0: A-1$/   0: C-2/; s/^   0: A-3 C-4$/   0: A-3 E-4/' "$dir/small.zefs" > "$dir/v1.zefs"
sed 's/^  46: off$/  46: D-2/' "$dir/v1.zefs" > "$dir/v2.zefs"
sed 's/^  play hat x12$/  play hat x12\n  2: noise_trigger=40/' "$dir/v2.zefs" > "$dir/v3.zefs"
! cmp -s "$dir/small.zefs" "$dir/v1.zefs" || fail "the first edit changed nothing"
! cmp -s "$dir/v1.zefs" "$dir/v2.zefs" || fail "the second edit changed nothing"
! cmp -s "$dir/v2.zefs" "$dir/v3.zefs" || fail "the third edit changed nothing"
rm -f "$dir/out.raw"
"$zef" watch "$dir/live.zefs" --loop < /dev/null > "$dir/line" 2> "$dir/err" &
watcher=$!
wait_for test -s "$dir/out.raw"
printf 'song "x"\nbogus line\n' > "$dir/live.zefs"   # written in place
wait_for grep -q "live.zefs:2:1: error:" "$dir/err"
save "$dir/v1.zefs"
wait_for switched 1
two_more_passes
save "$dir/v2.zefs"
wait_for switched 2
two_more_passes
save "$dir/v3.zefs"
wait_for switched 3
two_more_passes
kill -INT "$watcher"
wait "$watcher" || fail "zef watch: exit status $?"
watcher=
grep -q "3 rebuilt" "$dir/line" || fail "zef watch: closing line $(cat "$dir/line")"
size=$(stat -c %s "$dir/out.raw")
passes=$((size / 907200 + 2))   # 226800 frames of 4 bytes a pass
"$zef" build "$dir/v1.zefs" -o "$dir/v1.zef"
"$zef" build "$dir/v2.zefs" -o "$dir/v2.zef"
"$zef" build "$dir/v3.zefs" -o "$dir/v3.zef"
expected "$dir/s0.raw" "$passes" "$dir/small.zef"
expected "$dir/s1.raw" "$passes" "$dir/v1.zef"
expected "$dir/s2.raw" "$passes" "$dir/v2.zef"
expected "$dir/s3.raw" "$passes" "$dir/v3.zef"
at=0
for version in 0 1 2; do
    differ=$( (cmp -i "$at" "$dir/out.raw" "$dir/s$version.raw" || true) | sed -n 's/.* byte \([0-9]*\),.*/\1/p')
    test -n "$differ" || fail "zef watch: version $((version + 1)) was never heard"
    at=$((at + differ - 1))
    test "$at" -gt 0 || fail "zef watch: the old song was not heard first"
done
cmp -i "$at" -n $((size - at)) "$dir/out.raw" "$dir/s3.raw" ||
    fail "zef watch: after the last switch (byte $at) the samples are not the last version's"
