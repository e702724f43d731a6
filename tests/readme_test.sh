#!/usr/bin/env bash
# Every command line of the README's ```sh blocks runs as written from the
# top of the source tree after a build: in a scratch copy of that tree (its
# folders linked, build/ the build under test), one line after another in
# the README's order, so that the tree itself stays clean. A line whose
# comment says "(needs X, Y)" is left out when a need is neither a feature of
# this build (zef --version) nor a program on PATH. ```shell blocks (set-up,
# install, sound card, browser) are not run.
#   readme_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$(realpath "$1") build=$(realpath "$2")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "readme_test: $*" >&2; exit 1; }

for entry in "$source"/* "$source"/.[!.]*; do
    [[ -e $entry ]] || continue
    name=${entry##*/}
    [[ $name == build* || $name == .git ]] || ln -s "$entry" "$dir/$name"
done
ln -s "$build" "$dir/build"
features=" $("$build/zef" --version | sed -n 's/^features: //p') "

# The lines of the sh blocks, without the blank and comment-only ones.
mapfile -t lines < <(awk '/^```/ { if (on) { on = 0 } else if ($0 == "```sh") { on = 1 }; next }
                          on && !/^[[:space:]]*(#|$)/' "$source/README.md")
(( ${#lines[@]} >= 10 )) || fail "only ${#lines[@]} command lines found in README.md"

ran=0 left_out=0
for line in "${lines[@]}"; do
    needs=$(sed -n 's/.*#.*(needs \([^)]*\)).*/\1/p' <<< "$line")
    missing=
    if [[ -n $needs ]]; then
        IFS=',' read -ra words <<< "${needs// and /,}"
        for need in "${words[@]}"; do
            need=${need# }; need=${need% }
            [[ $features == *" $need "* ]] || command -v "$need" > /dev/null || missing+=" $need"
        done
    fi
    if [[ -n $missing ]]; then
        echo "left out (this build has no$missing): $line"
        left_out=$((left_out + 1))
        continue
    fi
    echo "\$ $line"
    status=0
    (cd "$dir" && timeout 300 bash -o pipefail -c "$line" > "$dir/.out" 2>&1) || status=$?
    [[ $status -eq 0 ]] || { cat "$dir/.out" >&2; fail "this README line failed (status $status): $line"; }
    ran=$((ran + 1))
done
echo "$ran lines ran, $left_out left out"
