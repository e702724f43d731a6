#!/usr/bin/env bash
# zef play's terminal interface under tmux: what it shows, what the keys do,
# and that the terminal is put back however it quits.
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
# The null device takes samples as fast as they come: no file is written.
printf 'pcm.!default { type null }\n' > "$dir/null.conf"
cp "$fixture" "$dir/small.zefs"
cp "$fixture" "$dir/small.zefs.orig"

screen() { tmux -L "$socket" capture-pane -p -t ui; }
shows() { screen | grep -q -- "$1"; }
wait_for() {  # TEXT: up to 10 s
    for ((k = 0; k < 200; ++k)); do
        if shows "$1"; then return 0; fi
        sleep 0.05
    done
    fail "the screen never showed '$1'"
}
keys() { tmux -L "$socket" send-keys -t ui "$@"; }

sessions=0
# Runs COMMAND in a fresh terminal; when it ends, the terminal's settings
# before and after and the exit status are printed.
start() {
    if [ -n "$socket" ]; then tmux -L "$socket" kill-server 2> /dev/null || true; fi
    socket=zef-screen-test-$$-$((++sessions))   # a server of its own each time
    tmux -L "$socket" new-session -d -s ui -x 100 -y 30 \
        "cd '$dir'; before=\$(stty -g); ALSA_CONFIG_PATH='$dir/null.conf' $1; status=\$?;
         [ \"\$before\" = \"\$(stty -g)\" ] && echo RESTORED; echo STATUS=\$status; sleep 60"
}

# The song, its channels by name and kind, the position, the loop; the keys
# mute, solo and loop; q quits.
start "'$zef' play small.zefs --loop"
wait_for '"Small loop"'
for text in 'bar [0-9]*/3' '[0-9][0-9]:[0-9][0-9]\.[0-9][0-9] / 00:05\.14' 'loop on' \
            '1 kick  *drum-synth' '4 chords  *poly-synth' '6 room  *reverb'; do
    wait_for "$text"
done
keys Down m       # the cursor starts on channel 1: channel 2 muted
wait_for '2 hats  *drum-synth  *M '
keys Down s       # channel 3 soloed
wait_for '3 bass  *mono-synth  *S '
# Paused, the bar keys and the loop keys give a known place.
keys Space
wait_for '\[paused\]'
keys Left Left Left
wait_for 'bar 1/3 row 00 '
keys '[' Right ']'
wait_for 'loop on: bars 1-2 (rows 0-32)'
keys Right
wait_for 'bar 3/3 row 00 '
keys l
wait_for 'loop off'
keys q
wait_for 'STATUS=0'
shows RESTORED || fail "q left the terminal changed"
shows 'small.zefs: played' || fail "no closing line after q"

# zef watch shows the errors of a bad save with line and column and plays
# on; Ctrl-C quits and puts the terminal back.
start "'$zef' watch small.zefs --loop"
wait_for '"Small loop"'
printf 'song "x"\n\nbogus line\n' > "$dir/small.zefs"
wait_for 'small.zefs:3:1: error:'
wait_for 'the old version plays on: 1 error'
shows '\[playing\]' || fail "the old song stopped"
keys C-c
wait_for 'STATUS=0'
shows RESTORED || fail "Ctrl-C left the terminal changed"

# Without a `song` line: no title, and every channel keeps its name.
grep -v '^song ' "$dir/small.zefs.orig" > "$dir/untitled.zefs"
start "'$zef' play untitled.zefs --loop"
wait_for '6 room  *reverb'
shows '"' && fail "a title is shown for a source without one"
keys q
wait_for 'STATUS=0'

# zef watch while paused: the edit takes over at once, at the paused
# position, and the time from the save is that of the switch.
cp "$dir/small.zefs.orig" "$dir/small.zefs"
start "'$zef' watch small.zefs --loop"
wait_for '"Small loop"'
wait_for 'song row [1-9]'
keys Space
wait_for '\[paused\]'
sed 's/^   0: A-1$/   0: C-2/' "$dir/small.zefs.orig" > "$dir/edit.tmp" && mv "$dir/edit.tmp" "$dir/small.zefs"
wait_for 'rebuilt and switched at row'
shows '\[paused\]' || fail "the edit resumed playing"
ms=$(screen | sed -n 's/.*; \([0-9]*\) ms from the save.*/\1/p')
test -n "$ms" && test "$ms" -lt 5000 || fail "the switch took ${ms:-?} ms from the save"
keys q
wait_for 'STATUS=0'

# A FIFO renamed over the song is an error line and the old song plays on;
# the keys still answer, and SIGTERM ends it with the terminal put back.
cp "$dir/small.zefs.orig" "$dir/small.zefs"
start "'$zef' watch small.zefs --loop"
wait_for '"Small loop"'
mkfifo "$dir/fifo.zefs"
mv "$dir/fifo.zefs" "$dir/small.zefs"
wait_for 'small.zefs: error: not a regular file'
keys Space
wait_for '\[paused\]'
keys Space
wait_for '\[playing\]'
shell=$(tmux -L "$socket" list-panes -t ui -F '#{pane_pid}')
kill -TERM "$(pgrep -P "$shell" -x zef)"
wait_for 'STATUS=0'
shows RESTORED || fail "SIGTERM left the terminal changed"

# zef watch --loop through edits of the song's length: a song without rows
# is refused and the old one plays on; the loop follows the length, and an
# edit undone leaves the loop as a fresh start has it.
rows_song() {  # ROWS: notes in the first 16 rows only, so that any length builds
    printf 'song "Rows"\nbpm 140\nrows_per_beat 4\nsong_rows %s\n' "$1"
    printf 'channel master master-track\nchannel kick drum-synth\nroute kick -> master\n'
    printf 'track kick\n  0: tone_trigger=230\n  8: tone_trigger=230\nend\n'
}
rows_song 48 > "$dir/rows.zefs"
start "'$zef' watch rows.zefs --loop"
wait_for 'loop on: bars 1-3 (rows 0-48)'
# rows | what the screen shows then
while IFS='|' read -r rows text; do
    rows_song "$rows" > "$dir/rows.tmp" && mv "$dir/rows.tmp" "$dir/rows.zefs"
    wait_for "$text"
    frame=$(screen | sed -n 's/.*song row \([0-9]*\)\/.*/\1/p')
    wait_for '\[playing\]'
    for ((k = 0; k < 100; ++k)); do   # the position moves on
        [ "$(screen | sed -n 's/.*song row \([0-9]*\)\/.*/\1/p')" != "$frame" ] && break
        sleep 0.05
    done
    [ "$k" -lt 100 ] || fail "after song_rows $rows the position stands still"
done << 'CASES'
0|the rebuilt song was refused: the song has no rows
48|loop on: bars 1-3 (rows 0-48)
16|loop on: bars 1-1 (rows 0-16)
48|loop on: bars 1-3 (rows 0-48)
CASES
keys q
wait_for 'STATUS=0'
shows RESTORED || fail "q left the terminal changed"
