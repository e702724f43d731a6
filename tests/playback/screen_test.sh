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
