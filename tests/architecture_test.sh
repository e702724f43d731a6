#!/usr/bin/env bash
# docs/architecture.svg shows the layers and programs the build has, with
# the links it has: redraw it with `make architecture` when they change.
# Usage: architecture_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
svg=$source_dir/docs/architecture.svg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Graphviz gives each node and edge a <title> after its <g class="...">.
titles() {
    awk -v class="class=\"$1\"" 'index($0, class) { want = 1; next }
        want && /<title>/ { sub(/.*<title>/, ""); sub(/<\/title>.*/, ""); print; want = 0 }' "$svg" |
        sed 's/&#45;&gt;/->/g' | sort -u
}
titles edge >"$work/drawn"
"$source_dir/docs/architecture.sh" --edges "$build" >"$work/built"
titles node >"$work/drawn-nodes"
awk -F'|' '$1 == "layer" || $1 == "program" { print $2 }' "$build/layers/layers.txt" | sort -u >"$work/built-nodes"

[ -s "$work/built" ] || { echo "FAIL: the build has no links between its layers"; exit 1; }
status=0
if ! diff -u --label "docs/architecture.svg" --label "the build" "$work/drawn" "$work/built"; then
    echo "FAIL: the picture's links are not the build's (make architecture redraws it)"
    status=1
fi
if ! diff -u --label "docs/architecture.svg" --label "the build" "$work/drawn-nodes" "$work/built-nodes"; then
    echo "FAIL: the picture's layers and programs are not the build's (make architecture redraws it)"
    status=1
fi
[ "$status" = 0 ] && echo "docs/architecture.svg: $(wc -l <"$work/built") links, as built"
exit "$status"
