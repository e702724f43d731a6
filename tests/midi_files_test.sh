#!/bin/bash
# MIDI files written by other programs (midicsv's csvmidi, python3-mido),
# imported with 'zef import': the notes at their rows, the tempo map, the
# drums split by General MIDI key, and running status read as written.
# Skipped (exit 77) when the programs are not installed.
set -u
zef="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

python=""
for candidate in python3 /usr/bin/python3; do
    if command -v "$candidate" >/dev/null && "$candidate" -c 'import mido' 2>/dev/null; then
        python=$candidate
        break
    fi
done
if ! command -v csvmidi >/dev/null || [ -z "$python" ]; then
    echo "skipped: needs csvmidi (Debian midicsv) and python3-mido"
    exit 77
fi

# Each expected line must be in the source, whole.
expect() {
    local file=$1
    shift
    for line in "$@"; do
        if ! grep -qxF -- "$line" "$file"; then
            echo "FAIL: $file has no line '$line'"
            fail=1
        fi
    done
}

# Type 0 from csvmidi, 96 ticks a beat (24 a row): a melody on channel 1,
# drums on channel 10 and a tempo change, all in one track. csvmidi writes
# running status; -x expands it, and both must import the same.
cat > "$dir/a.csv" <<'CSV'
0, 0, Header, 0, 1, 96
1, 0, Start_track
1, 0, Title_t, "Tune"
1, 0, Tempo, 500000
1, 0, Note_on_c, 0, 60, 100
1, 0, Note_on_c, 9, 36, 127
1, 0, Note_on_c, 9, 42, 127
1, 10, Note_off_c, 9, 36, 0
1, 10, Note_off_c, 9, 42, 0
1, 48, Note_off_c, 0, 60, 0
1, 48, Note_on_c, 0, 62, 100
1, 96, Note_off_c, 0, 62, 0
1, 96, Note_on_c, 9, 38, 127
1, 106, Note_off_c, 9, 38, 0
1, 192, Tempo, 400000
1, 192, Note_on_c, 0, 64, 90
1, 250, Note_off_c, 0, 64, 0
1, 288, End_track
0, 0, End_of_file
CSV
csvmidi "$dir/a.csv" "$dir/a.mid" && csvmidi -x "$dir/a.csv" "$dir/a_expanded.mid" || exit 1
if [ "$(stat -c %s "$dir/a.mid")" -ge "$(stat -c %s "$dir/a_expanded.mid")" ]; then
    echo "FAIL: csvmidi wrote no running status"
    fail=1
fi
"$zef" import "$dir/a.mid" -o "$dir/a.zefs" 2> "$dir/a.report" || { cat "$dir/a.report"; exit 1; }
"$zef" import "$dir/a_expanded.mid" -o "$dir/a_expanded.zefs" 2>/dev/null || exit 1
if ! cmp -s <(tail -n +2 "$dir/a.zefs") <(tail -n +2 "$dir/a_expanded.zefs"); then
    echo "FAIL: running status and expanded status import differently"
    fail=1
fi
expect "$dir/a.zefs" 'song "Tune"' 'bpm 120' 'song_rows 12' '  8: bpm=150' \
    '  0: C-5' '  2: D-5' '  4: off' '  8: E-5' '  10: off' \
    '  0: tone_trigger=200 blend_trigger=100' '  4: blend_trigger=180 noise_trigger=80' '  0: noise_trigger=110'
grep -q 'MIDI type 0' "$dir/a.report" || { echo "FAIL: report"; cat "$dir/a.report"; fail=1; }
"$zef" build "$dir/a.zefs" -o "$dir/a.zef" || fail=1

# Type 1 from mido, 480 ticks a beat (120 a row), in 3/4: a tempo track,
# chords, a bass whose notes overlap, and drums.
"$python" - "$dir/b.mid" <<'PY' || exit 1
import sys
import mido

f = mido.MidiFile(type=1, ticks_per_beat=480)

def track(name, events):
    t = mido.MidiTrack()
    t.append(mido.MetaMessage('track_name', name=name, time=0))
    now = 0
    for tick, message in sorted(events, key=lambda e: e[0]):
        t.append(message.copy(time=tick - now))
        now = tick
    return t

f.tracks.append(track('Song B', [
    (0, mido.MetaMessage('time_signature', numerator=3, denominator=4)),
    (0, mido.MetaMessage('set_tempo', tempo=600000)),
    (1440, mido.MetaMessage('set_tempo', tempo=500000)),
    (1920, mido.MetaMessage('end_of_track')),
]))
def note(tick, length, key, channel, velocity=100):
    return [(tick, mido.Message('note_on', note=key, velocity=velocity, channel=channel)),
            (tick + length, mido.Message('note_off', note=key, velocity=0, channel=channel))]
piano = []
for key in (60, 64, 67):
    piano += note(0, 960, key, 0)
for key in (65, 69, 72):
    piano += note(960, 480, key, 0)
f.tracks.append(track('Piano', piano))
f.tracks.append(track('Bass', note(0, 700, 36, 1) + note(480, 480, 38, 1)))
drums = note(0, 60, 36, 9, 127) + note(960, 60, 46, 9, 127)
for tick in (0, 240, 480, 720):
    drums += note(tick, 60, 42, 9, 100)
f.tracks.append(track('Drums', drums))
f.save(sys.argv[1])
PY
"$zef" import "$dir/b.mid" -o "$dir/b.zefs" 2> "$dir/b.report" || { cat "$dir/b.report"; exit 1; }
expect "$dir/b.zefs" 'song "Song B"' 'bpm 100' 'song_rows 16' '  12: bpm=120' \
    '  0: C-5 E-5 G-5' '  8: F-5 A-5 C-6' '  12: off off off' \
    '  0: C-3' '  4: D-3' '  8: off' \
    '  0: tone_trigger=200 blend_trigger=100' '  0: noise_trigger=87' '  2: noise_trigger=87' '  8: noise_trigger=90'
grep -q '^channel piano  *poly-synth voices=3' "$dir/b.zefs" || { echo "FAIL: piano is not a 3-voice poly synth"; fail=1; }
grep -q '^channel bass  *mono-synth' "$dir/b.zefs" || { echo "FAIL: bass is not a mono synth"; fail=1; }
grep -q '"Bass": 1 overlaps on a mono channel cut short (first bar 1 beat 2)' "$dir/b.report" ||
    { echo "FAIL: report"; cat "$dir/b.report"; fail=1; }
"$zef" build "$dir/b.zefs" -o "$dir/b.zef" || fail=1

# And back: the built song exported and imported into itself.
"$zef" render "$dir/b.zefs" -o "$dir/b_out.mid" || fail=1
"$zef" import "$dir/b_out.mid" --template "$dir/b.zefs" -o "$dir/b_again.zefs" 2>/dev/null || fail=1
"$python" -c "import mido, sys; m = mido.MidiFile(sys.argv[1]); assert [t.name for t in m.tracks][1:] == ['kick', 'hats', 'ohat', 'bass', 'piano'], [t.name for t in m.tracks]" "$dir/b_out.mid" || fail=1
strip() { grep -v '^#' "$1" | sed 's/ *#.*//'; }
if ! diff <(strip "$dir/b.zefs") <(strip "$dir/b_again.zefs") >/dev/null; then
    # Names and patches are the template's, so the whole source comes back.
    echo "FAIL: the round trip changed the source"
    diff <(strip "$dir/b.zefs") <(strip "$dir/b_again.zefs") | head
    fail=1
fi
exit $fail
