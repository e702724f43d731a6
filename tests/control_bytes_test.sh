#!/usr/bin/env bash
# Control bytes of a song source never reach the terminal raw: every
# command's messages show them as \xNN, and so does zef play's screen.
#   control_bytes_test.sh ZEF FIXTURE
set -euo pipefail
zef=$(realpath "$1") fixture=$(realpath "$2")
dir=$(mktemp -d)
socket=
cleanup() {
    if [ -n "$socket" ]; then tmux -L "$socket" kill-server 2> /dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "control_bytes_test: $*" >&2; exit 1; }
cd "$dir"
printf 'pcm.!default { type null }\n' > null.conf
export ALSA_CONFIG_PATH=$dir/null.conf

# A statement that retitles the terminal (OSC 0 ... BEL) and clears it (CSI
# 2 J); the C1 control CSI as UTF-8 writes it; and a good song whose name
# holds the same.
printf 'bpm 125\nrows_per_beat 4\n\033]0;owned\a\033[2J 1\n\302\233 2J\n' > bad.zefs
sed 's/^song "Small loop"/song "Small\x1b]0;owned\x07\x1b[2J loop"/' "$fixture" > titled.zefs
grep -q 'owned' titled.zefs || fail "the fixture has no song line"

raw_bytes() {  # FILE: true when it holds a control byte other than a newline
    LC_ALL=C grep -q $'[\x01-\x09\x0b-\x1f\x7f]\|\xc2[\x80-\x9f]' "$1"
}

playback=false
[[ " $("$zef" --version | sed -n 's/^features: //p') " == *" playback "* ]] && playback=true

# name | command | status | what its messages show
while IFS='|' read -r name command want shows; do
    # A zef without audio refuses play and watch before reading the file.
    [[ $playback == true || ( $command != play* && $command != watch* ) ]] || continue
    set +e
    # shellcheck disable=SC2086
    timeout 30 "$zef" $command < /dev/null > out 2> err
    status=$?
    set -e
    cat out err > both
    [[ $status -eq $want ]] || { cat both >&2; fail "$name: exit status $status, not $want"; }
    if raw_bytes both; then cat -v both >&2; fail "$name: a raw control byte in its output"; fi
    [[ -z $shows ]] || grep -qF -- "$shows" both || { cat both >&2; fail "$name: '$shows' not shown"; }
done << 'CASES'
build|build bad.zefs -o bad.zef|2|bad.zefs:3:1: error: unknown statement '\x1b]0;owned\x07\x1b[2J'
render|render bad.zefs -o bad.wav|2|bad.zefs:3:1: error: unknown statement '\x1b]0;owned\x07\x1b[2J'
render, the C1 control|render bad.zefs -o bad.wav|2|bad.zefs:4:1: error: unknown statement '\xc2\x9b'
check|check bad.zefs|2|bad.zefs
info|info bad.zefs|2|bad.zefs
info --json|info bad.zefs --json|2|bad.zefs
graph|graph bad.zefs|2|bad.zefs
play|play bad.zefs|2|bad.zefs:3:1: error: unknown statement '\x1b]0;owned\x07\x1b[2J'
watch|watch bad.zefs|2|bad.zefs:3:1: error: unknown statement '\x1b]0;owned\x07\x1b[2J'
render, a titled song|render titled.zefs -o titled.wav --stats|0|
play, a titled song|play titled.zefs --rows 0:4|0|titled.zefs: played
CASES

# The screen of zef play: the song's name as the title, escaped, and the
# terminal's own title left alone.
[[ $playback == true ]] && command -v tmux > /dev/null || exit 0
socket=zef-control-bytes-test-$$
tmux -L "$socket" new-session -d -s ui -x 120 -y 30 "cd '$dir'; '$zef' play titled.zefs --loop; sleep 60"
tmux -L "$socket" set-option -t ui -g set-titles off > /dev/null
title=$(tmux -L "$socket" display-message -p -t ui '#{pane_title}')
for ((k = 0; k < 200; ++k)); do
    if tmux -L "$socket" capture-pane -p -t ui | grep -qF 'Small\x1b]0;owned\x07\x1b[2J loop'; then break; fi
    sleep 0.05
done
tmux -L "$socket" capture-pane -p -t ui > screen
grep -qF 'Small\x1b]0;owned\x07\x1b[2J loop' screen || { cat screen >&2; fail "the screen does not show the name escaped"; }
[[ $(tmux -L "$socket" display-message -p -t ui '#{pane_title}') == "$title" ]] || fail "the pane's title changed"
tmux -L "$socket" send-keys -t ui q
