#!/usr/bin/env bash
# The layers keep to themselves, in the build as it stands
# (build/layers/layers.txt, cmake/layers.cmake):
#   - no layer links itself back through the layers above it (no cycle);
#   - every header of a layer compiles with that layer's include path, so a
#     header that reaches up fails here even when no source of its own layer
#     includes it;
#   - with a layer's include path, a header of any layer it does not link is
#     not found;
#   - no layer's code calls a function that only a layer it does not link
#     defines (what a declaration in a lower layer with its definition in a
#     higher one would do).
# Usage: layers_test.sh LAYERS_TXT CXX NM
set -uo pipefail
table=$1 cxx=$2 nm=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

declare -A archive folders links includes definitions
layers=()
while IFS='|' read -r kind target lib dirs linked incs defs; do
    [ "$kind" = layer ] || continue
    layers+=("$target")
    archive[$target]=$lib folders[$target]=$dirs links[$target]=$linked
    includes[$target]=$incs definitions[$target]=$defs
done <"$table"
[ "${#layers[@]}" -ge 2 ] || { echo "FAIL: no layers in $table"; exit 1; }
is_layer() { [ -n "${archive[$1]+set}" ]; }

# What each layer links, directly or through others; a layer met again on
# its own path is a cycle.
declare -A below
visit() {  # visit LAYER "THE LAYERS ON THE WAY TO IT"
    local layer=$1 path="$2 $1" next
    for next in ${links[$layer]//;/ }; do
        is_layer "$next" || continue
        if [[ " $path " == *" $next "* ]]; then
            fail "cycle:$path $next"
            continue
        fi
        reach+=("$next")
        visit "$next" "$path"
    done
}
for layer in "${layers[@]}"; do
    reach=()
    visit "$layer" ""
    below[$layer]=" ${reach[*]} "
done

flags() {  # the include path and definitions a layer compiles with
    local layer=$1 dir def
    local IFS=';'
    out=(-std=c++20 -E -o /dev/null)
    for dir in ${includes[$layer]}; do out+=("-I$dir"); done
    for def in ${definitions[$layer]}; do out+=("-D$def"); done
}

headers_of() {  # every header of a layer's folders, as included
    local layer=$1 folder name header
    local IFS=';'
    for folder in ${folders[$layer]}; do
        name=${folder##*/}
        for header in "$(dirname "$table")/$layer/$name"/*.h; do
            [ -e "$header" ] && echo "$name/${header##*/}"
        done
    done
}

compiles() {  # compiles LAYER HEADER: preprocesses one include of HEADER
    printf '#include "%s"\n' "$2" >"$work/probe.cc"
    flags "$1"
    "$cxx" "${out[@]}" "$work/probe.cc" 2>"$work/errors"
}

for layer in "${layers[@]}"; do
    while read -r header; do
        compiles "$layer" "$header" || fail "$header does not compile in $layer: $(grep -m1 error "$work/errors")"
    done < <(headers_of "$layer")
    for other in "${layers[@]}"; do
        [ "$other" = "$layer" ] && continue
        [[ "${below[$layer]}" == *" $other "* ]] && continue
        # One header of each folder of a layer not linked is enough.
        while read -r header; do
            if compiles "$layer" "$header"; then
                fail "$layer sees $header of $other, which it does not link"
            elif ! grep -q "$header: No such file" "$work/errors"; then
                fail "$header in $layer failed for another reason: $(grep -m1 error "$work/errors")"
            fi
        done < <(headers_of "$other" | awk -F/ '!seen[$1]++')
    done
done

# Symbols: defined (text, data, weak, unique) and undefined, per archive.
for layer in "${layers[@]}"; do
    "$nm" -gP --defined-only "${archive[$layer]}" 2>/dev/null | awk 'NF >= 2 && length($2) == 1 { print $1 }' |
        sort -u >"$work/$layer.defined"
    "$nm" -gP --undefined-only "${archive[$layer]}" 2>/dev/null | awk 'NF >= 2 && $2 == "U" { print $1 }' |
        sort -u >"$work/$layer.undefined"
done
for layer in "${layers[@]}"; do
    cat "$work/$layer.defined" >"$work/reachable"
    for other in ${below[$layer]}; do cat "$work/$other.defined" >>"$work/reachable"; done
    sort -u -o "$work/reachable" "$work/reachable"
    comm -23 "$work/$layer.undefined" "$work/reachable" >"$work/missing"
    for other in "${layers[@]}"; do
        [ "$other" = "$layer" ] && continue
        comm -12 "$work/missing" "$work/$other.defined" | head -3 | while read -r symbol; do
            echo "FAIL: $layer calls $(echo "$symbol" | c++filt), which only $other defines"
        done | tee -a "$work/upward"
    done
done
[ -s "$work/upward" ] && failures=$((failures + 1))

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "${#layers[@]} layers: no cycle, no include or call of a layer not linked"
