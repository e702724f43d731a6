#!/usr/bin/env bash
# Redraws docs/graph.svg and refreshes the `zef info` listing in docs/song.md
# from the embedded song, after a build (make graph runs this).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
page=docs/song.md
(cd "$build" && ./zef graph song.zef -o "$OLDPWD/docs/graph.svg")
info=$(cd "$build" && ./zef info song.zef)
begin='<!-- zef info of the embedded song: begin -->'
end='<!-- zef info of the embedded song: end -->'
grep -qF "$begin" "$page" || { echo "docs/update.sh: $page has no '$begin'" >&2; exit 1; }
tmp=$(mktemp "$page.XXXXXX")
trap 'rm -f "$tmp"' EXIT
awk -v begin="$begin" -v end="$end" -v info="$info" '
  $0 == begin { print; print "```"; print "$ cd build && ./zef info song.zef"; print info; print "```"; skip = 1; next }
  $0 == end { skip = 0 }
  !skip { print }
' "$page" > "$tmp"
mv "$tmp" "$page"
trap - EXIT
echo "docs/graph.svg and $page's zef info listing are up to date"
