#!/usr/bin/env bash
# zef play's note mode under tmux, its sound captured through real ALSA (the
# file plugin over a null device): `k`, then `z` plays MIDI key 48 on the
# channel under the cursor, heard at 130.8 Hz; on a drum channel a key is
# its hit. Paused, so that only the note is heard (the channel soloed).
set -euo pipefail
zef=$(realpath "$1") fixture=$(realpath "$2")
dir=$(mktemp -d)
socket=
cleanup() {
    if [ -n "$socket" ]; then tmux -L "$socket" kill-server 2> /dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    tmux -L "$socket" capture-pane -p -t ui >&2 2> /dev/null || true
    exit 1
}
command -v python3 > /dev/null || { echo "SKIP: python3 is needed to read the captured sound"; exit 0; }
cp "$fixture" "$dir/small.zefs"
printf 'pcm.!default { type file slave.pcm { type null } file "%s" format "raw" }\n' "$dir/out.raw" > "$dir/capture.conf"

screen() { tmux -L "$socket" capture-pane -p -t ui; }
wait_for() {  # TEXT: up to 10 s
    for ((k = 0; k < 200; ++k)); do
        if screen | grep -q -- "$1"; then return 0; fi
        sleep 0.05
    done
    fail "the screen never showed '$1'"
}
keys() { tmux -L "$socket" send-keys -t ui "$@"; }
sessions=0
start() {
    if [ -n "$socket" ]; then tmux -L "$socket" kill-server 2> /dev/null || true; fi
    socket=zef-notes-test-$$-$((++sessions))
    rm -f "$dir/out.raw"
    tmux -L "$socket" new-session -d -s ui -x 100 -y 30 \
        "cd '$dir'; ALSA_CONFIG_PATH='$dir/capture.conf' '$zef' play small.zefs --loop; echo STATUS=\$?; sleep 60"
}
size() { stat -c %s "$dir/out.raw"; }

# What was captured after BYTES: the sound after the first sample that is
# not silent, as "PEAK PITCH" (the strongest frequency from 60 to 400 Hz
# over 0.3 s of the left channel, by the Goertzel algorithm).
analyse() {
    python3 - "$dir/out.raw" "$1" << 'PYTHON'
import math, struct, sys
data = open(sys.argv[1], "rb").read()[int(sys.argv[2]) // 4 * 4:]
left = struct.unpack("<%dh" % (len(data) // 2), data)[0::2]
start = next((i for i, x in enumerate(left) if abs(x) > 100), None)
if start is None:
    print("0 0")
    sys.exit()
window = left[start:start + 13230]
def power(f):
    c = 2 * math.cos(2 * math.pi * f / 44100)
    s1 = s2 = 0.0
    for x in window:
        s1, s2 = x + c * s1 - s2, s1
    return s1 * s1 + s2 * s2 - c * s1 * s2
best = max((f * 2.0 for f in range(30, 200)), key=power)
best = max((best + k / 20 for k in range(-40, 41)), key=power)
print(max(abs(x) for x in window), "%.2f" % best)
PYTHON
}

# The bass (channel 3, a mono synth): z is C-4, 130.8 Hz.
start
wait_for '"Small loop"'
keys Down Down s
wait_for '3 bass  *mono-synth  *S '
keys Space
wait_for '\[paused\]'
keys k
wait_for 'NOTES  octave 4 (z = C-4)  length 4 rows  last -'
# Held silence from here: what the song sent before has reached the file.
sleep 0.3
paused=$(size)
keys z
wait_for 'last C-4 on bass'
sleep 0.8
read -r peak pitch <<< "$(analyse "$paused")"
test "$peak" -gt 2000 || fail "z on the bass was not heard (peak $peak)"
python3 -c "import sys; sys.exit(abs($pitch - 130.81) > 1.0)" || fail "z on the bass sounded at $pitch Hz, not 130.8"
# The octave keys move the base; Escape goes back to the commands.
keys =
wait_for 'octave 5 (z = C-5)'
keys - -
wait_for 'octave 3 (z = C-3)'
keys Escape
wait_for 'k notes  q quit'
keys q
wait_for 'STATUS=0'

# The kick (channel 1, a drum synth): any key is its hit.
start
wait_for '"Small loop"'
keys s
wait_for '1 kick  *drum-synth  *S '
keys Space
wait_for '\[paused\]'
keys k
wait_for 'NOTES'
sleep 0.3
paused=$(size)
sleep 0.3
test "$(analyse "$paused")" = "0 0" || fail "paused with notes on, something was heard before a key"
keys v
wait_for 'last F-4 on kick'
sleep 0.5
read -r peak pitch <<< "$(analyse "$paused")"
test "$peak" -gt 2000 || fail "a key on the kick gave no hit (peak $peak)"
keys C-c
wait_for 'STATUS=0'


# Recording: Tab arms it on the bass, z lands on the row heard then, Tab
# writes take_1 into the source (the rest of it untouched) and zef build
# has it; U puts the source back.
cp "$fixture" "$dir/small.zefs"
start
wait_for '"Small loop"'
keys Down Down k Tab
wait_for 'recording on bass'
wait_for 'song row [0-9]'
sleep 0.2
before=$(screen | sed -n 's/.*song row \([0-9]*\)\/.*/\1/p')
keys z
wait_for '\[recording on bass, 1 note\]'
after=$(screen | sed -n 's/.*song row \([0-9]*\)\/.*/\1/p')
keys Tab
wait_for 'take_1 at row [0-9]* (U undoes it)'
row=$(screen | sed -n 's/.*take_1 at row \([0-9]*\) (U undoes it).*/\1/p')
# The row heard when the key came, or the next one when it was nearer.
if [ "$before" -le "$after" ]; then
    { [ "$row" -ge "$before" ] && [ "$row" -le $((after + 1)) ]; } || fail "the take landed at row $row, not $before-$after"
fi
size=$(stat -c %s "$fixture")
cmp -n "$size" "$fixture" "$dir/small.zefs" || fail "the take changed the source before its own lines"
tail -c +$((size + 1)) "$dir/small.zefs" > "$dir/added"
grep -qx 'phrase take_1 length=[0-9]*' "$dir/added" || fail "no phrase take_1 in: $(cat "$dir/added")"
grep -qx '  0: C-4' "$dir/added" || fail "the note is not C-4 at the phrase's row 0: $(cat "$dir/added")"
grep -qx "  play take_1 at=$row" "$dir/added" || fail "take_1 is not played at row $row: $(cat "$dir/added")"
"$zef" build "$dir/small.zefs" -o "$dir/take.zef" || fail "the source with the take does not build"
"$zef" build "$fixture" -o "$dir/plain.zef"
cmp -s "$dir/take.zef" "$dir/plain.zef" && fail "the module with the take is the one without it"
wait_for 'rebuilt and switched at row [0-9]* (1 so far'   # zef play rebuilds the take's source
keys U
wait_for 'rebuilt and switched at row [0-9]* (2 so far'
cmp "$fixture" "$dir/small.zefs" || fail "U did not put the source back"
# On the kick a key records its hit: the tone, the one section its rows
# trigger, at the keyboard's level (100 of 127: 201 of 255).
keys Up Up Tab
wait_for 'recording on kick'
keys v
wait_for '\[recording on kick, 1 note\]'
keys Tab
wait_for 'take_1 at row [0-9]* (U undoes it)'
row=$(screen | sed -n 's/.*take_1 at row \([0-9]*\) (U undoes it).*/\1/p')
tail -c +$((size + 1)) "$dir/small.zefs" > "$dir/added"
grep -qx '  0: tone_trigger=201' "$dir/added" || fail "the kick's hit is not tone_trigger=201: $(cat "$dir/added")"
grep -qx 'track kick' "$dir/added" && grep -qx "  play take_1 at=$row" "$dir/added" || fail "the hit is not played on kick at $row"
"$zef" build "$dir/small.zefs" -o "$dir/take.zef" || fail "the source with the kick's take does not build"
keys C-c
wait_for 'STATUS=0'

# A module file is not recorded into.
"$zef" build "$fixture" -o "$dir/small.zef"
tmux -L "$socket" kill-server 2> /dev/null || true
socket=zef-notes-test-$$-$((++sessions))
printf 'pcm.!default { type null }\n' > "$dir/null.conf"
tmux -L "$socket" new-session -d -s ui -x 100 -y 30 \
    "cd '$dir'; ALSA_CONFIG_PATH='$dir/null.conf' '$zef' play small.zef --loop; echo STATUS=\$?; sleep 60"
wait_for 'drum-synth'
keys k Tab
wait_for 'recording needs a song source (.zefs): small.zef is a module'
keys C-c
wait_for 'STATUS=0'

# MIDI through the ALSA sequencer, where the machine has one: a note on
# MIDI channel 1 plays the channel under the cursor, at its pitch.
if [ -e /dev/snd/seq ] && command -v aplaymidi > /dev/null && python3 -c 'import mido' 2> /dev/null; then
    python3 - "$dir/c4.mid" << 'PYTHON'
import sys, mido
f = mido.MidiFile(ticks_per_beat=480)
t = mido.MidiTrack()
f.tracks.append(t)
t.append(mido.Message("note_on", channel=0, note=48, velocity=100, time=0))
t.append(mido.Message("note_off", channel=0, note=48, velocity=0, time=480))
f.save(sys.argv[1])
PYTHON
    start_midi() {
        tmux -L "$socket" kill-server 2> /dev/null || true
        socket=zef-notes-test-$$-$((++sessions))
        rm -f "$dir/out.raw"
        tmux -L "$socket" new-session -d -s ui -x 100 -y 30 \
            "cd '$dir'; ALSA_CONFIG_PATH='$dir/capture.conf' '$zef' play small.zefs --loop --midi; echo STATUS=\$?; sleep 60"
    }
    cp "$fixture" "$dir/small.zefs"
    start_midi
    wait_for 'MIDI in on port [0-9]*:0'
    port=$(screen | sed -n 's/.*MIDI in on port \([0-9]*:0\).*/\1/p')
    keys Down Down s
    wait_for '3 bass  *mono-synth  *S '
    keys Space
    wait_for '\[paused\]'
    sleep 0.3
    paused=$(size)
    aplaymidi -p "$port" "$dir/c4.mid" || fail "aplaymidi could not send to zef's port $port"
    sleep 0.5
    read -r peak pitch <<< "$(analyse "$paused")"
    test "$peak" -gt 2000 || fail "a MIDI note on the bass was not heard (peak $peak)"
    python3 -c "import sys; sys.exit(abs($pitch - 130.81) > 1.0)" || fail "MIDI key 48 sounded at $pitch Hz"
    keys C-c
    wait_for 'STATUS=0'
else
    echo "SKIP: MIDI through the sequencer (no /dev/snd/seq, aplaymidi or python3-mido here)"
fi
echo "ok"
