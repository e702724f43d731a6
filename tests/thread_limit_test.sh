#!/usr/bin/env bash
# zef render and zef play where the system gives fewer threads than asked,
# or none: as an ordinary user under `ulimit -u` (which does not bind root)
# and `ulimit -v`. A render writes the same bytes as a render with every
# thread it asks for; play, which cannot go on without its own threads,
# says so in one line. Nothing is left behind either way.
#
#   tests/thread_limit_test.sh ZEF MODULE SOURCE
set -euo pipefail
zef=$(realpath "$1") module=$(realpath "$2") source=$(realpath "$3")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Root runs the limited commands as nobody, anyone else as themselves.
as_user=()
if [[ $(id -u) -eq 0 ]]; then
    command -v setpriv > /dev/null || { echo "setpriv is missing: skipped"; exit 77; }
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    chmod 777 "$dir"
fi
"${as_user[@]}" test -x "$zef" -a -r "$module" || { echo "the ordinary user cannot run $zef: skipped"; exit 77; }
cp "$module" "$dir/song.zef"
"$zef" build "$source" -o "$dir/small.zef"
chmod a+r "$dir"/*.zef
"$zef" render "$dir/song.zef" --quiet -o "$dir/expected.wav"

# `limited LIMITS COMMAND...`: the command under the limits, in $dir, as the
# ordinary user; it replaces the shell, so that the shell's own processes
# do not count against the limit.
limited() {
    local limits=$1
    shift
    (cd "$dir" && "${as_user[@]}" bash -c "$limits; exec \"\$@\"" limited "$@")
}
leftovers() { find "$dir" -mindepth 1 -name '.*' | head -1; }

# A sanitizer's runtime maps terabytes of shadow memory: no room under -v;
# and it takes threads of its own (the leak check at exit among them).
memory_limit=yes
# (grep reads all of ldd's list: with -q it could stop early, and the
# SIGPIPE of ldd would fail the pipe under pipefail.)
if ldd "$zef" 2> /dev/null | grep -E 'lib[at]san' > /dev/null; then memory_limit=; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

# name | limits | threads
while IFS='|' read -r name limits threads; do
    [[ -n $name ]] || continue
    [[ $limits != *'-v'* || -n $memory_limit ]] || continue
    rm -f "$dir/out.wav"
    limited "$limits" "$zef" render song.zef --quiet --threads "$threads" -o out.wav 2> "$dir/err" ||
        fail "$name: exit status $? ($(cat "$dir/err"))"
    cmp -s "$dir/out.wav" "$dir/expected.wav" || fail "$name: other bytes than a render with every thread"
    [[ ! -s $dir/err ]] || fail "$name: said $(cat "$dir/err")"
    [[ -z $(leftovers) ]] || fail "$name: left $(leftovers)"
done << 'CASES'
no thread at all|ulimit -u 1|8
a few threads|ulimit -u 6|15
the address space for some of 1024 threads|ulimit -v 2000000|1024
CASES

# zef play: without the threads it needs, one clear line and a failure.
if "$zef" --version | grep -q '^features:.*playback'; then
    printf 'pcm.!default { type file slave.pcm { type null } file "%s" format "raw" }\n' "$dir/out.raw" > "$dir/capture.conf"
    export ALSA_CONFIG_PATH=$dir/capture.conf
    status=0
    limited "ulimit -u 1" "$zef" play small.zef --threads 4 < /dev/null > "$dir/out" 2> "$dir/err" || status=$?
    [[ $status -ne 0 && $status -lt 128 ]] || fail "play without threads: exit status $status"
    [[ $(wc -l < "$dir/err") -eq 1 ]] && grep -q "^zef: error: cannot start the player's threads" "$dir/err" ||
        fail "play without threads said: $(cat "$dir/err")"
    # With room for its own threads but few for seeking, it plays to the end
    # (not under a sanitizer, whose runtime takes threads of its own from the
    # few there are).
    if [[ -n $memory_limit ]]; then
        limited "ulimit -u 4" "$zef" play small.zef --threads 15 < /dev/null > "$dir/out" 2> "$dir/err" ||
            fail "play with few threads: exit status $? ($(cat "$dir/err"))"
        grep -q "played" "$dir/out" || fail "play with few threads: no closing line"
    fi
fi
echo "all cases passed"
