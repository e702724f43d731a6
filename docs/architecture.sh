#!/usr/bin/env bash
# Draws docs/architecture.svg, the layers and programs of a build and what
# each links, from the build's own table (build/layers/layers.txt, written
# by cmake/layers.cmake); `make architecture` runs this. Needs Graphviz.
#   docs/architecture.sh [BUILD]          redraws docs/architecture.svg
#   docs/architecture.sh --edges [BUILD]  prints the links, one "a->b" a line
set -euo pipefail
cd "$(dirname "$0")/.."
mode=draw
if [ "${1:-}" = --edges ]; then
    mode=edges
    shift
fi
build=${1:-build}
table=$build/layers/layers.txt
[ -f "$table" ] || { echo "docs/architecture.sh: no $table (configure $build first)" >&2; exit 1; }

declare -A known
while IFS='|' read -r kind target _; do
    [ "$kind" = layer ] || [ "$kind" = program ] && known[$target]=1
done <"$table"

# Links between the layers and programs; the outside libraries left out.
edges() {
    while IFS='|' read -r kind target _ _ links _; do
        [ "$kind" = layer ] || [ "$kind" = program ] || continue
        for link in ${links//;/ }; do
            [ -n "${known[$link]+set}" ] && echo "$target->$link"
        done
    done <"$table" | sort -u
}

if [ "$mode" = edges ]; then
    edges
    exit 0
fi

command -v dot >/dev/null || { echo "docs/architecture.sh: dot not found (apt-get install graphviz)" >&2; exit 1; }
{
    echo 'digraph layers {'
    echo '  node [shape=box, fontname="Helvetica", fontsize=11];'
    echo '  edge [color="#555555"];'
    while IFS='|' read -r kind target _ folders links _; do
        case $kind in
            layer) label="$target\\n${folders//;/\/ }/" ;;
            program) label=$target ;;
            *) continue ;;
        esac
        echo "  \"$target\" [label=\"$label\"];"
    done <"$table"
    # The layers that libzef.a bundles, in one box.
    while IFS='|' read -r kind target _ _ links _; do
        [ "$kind" = bundle ] || continue
        echo "  subgraph cluster_$target {"
        echo '    label="libzef.a (installed: zef/zef.h, zef.pc, zef::zef)"; style=dashed; fontname="Helvetica"; fontsize=11;'
        for layer in ${links//;/ }; do echo "    \"$layer\";"; done
        echo '  }'
    done <"$table"
    edges | sed 's/^\(.*\)->\(.*\)$/  "\1" -> "\2";/'
    echo '}'
} | dot -Tsvg -o docs/architecture.svg
echo "docs/architecture.svg is up to date"
