#!/usr/bin/env bash
# The manual pages made at build time: clean for groff and mandoc's linters,
# as `man` shows them, with every command, option and heading of the Markdown
# reference they come from; and the converter on the constructs that roff
# reads as requests or escapes, and on a page it cannot convert.
#   man_test.sh MD_TO_MAN MAN_DIR SOURCE_DIR ZEF
set -euo pipefail
md_to_man=$1 man_dir=$2 source=$3 zef=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "man_test: $*" >&2; exit 1; }

# Lint: groff with all warnings, and mandoc when it is there.
lint() {
  local page=$1
  groff -ww -man -z "$page" 2> "$dir/groff.err" || fail "groff failed on $page"
  [[ ! -s $dir/groff.err ]] || { cat "$dir/groff.err" >&2; fail "groff warns about $page"; }
  if command -v mandoc > /dev/null; then
    mandoc -T lint -W warning "$page" > "$dir/mandoc.err" 2>&1 || { cat "$dir/mandoc.err" >&2; fail "mandoc warns about $page"; }
  fi
}
# Wide lines, so that no option is broken across two.
text() { groff -man -Tutf8 -rLL=250n -P -cbou "$1" 2> /dev/null; }

for page in "$man_dir/zef.1" "$man_dir/zef2wav.1"; do
  lint "$page"
  text "$page" > "$dir/page.txt"
  grep -q '^NAME' "$dir/page.txt" && grep -q '^SYNOPSIS' "$dir/page.txt" || fail "$page has no NAME or SYNOPSIS"
  if grep -nE '```|\]\(|^\|' "$dir/page.txt"; then fail "Markdown left in $page"; fi
  # A manual page is for the user of the installed program: how it is built
  # belongs to the README.
  if grep -niE 'cmake|pkg-config|[a-z0-9]-dev\b|\bmake [a-z]|at build time|built from them' "$dir/page.txt"; then
    fail "a build note in $page"
  fi
done
if command -v man > /dev/null; then
  man --warnings -l "$man_dir/zef.1" > /dev/null 2> "$dir/man.err" || fail "man -l zef.1 failed"
  [[ ! -s $dir/man.err ]] || { cat "$dir/man.err" >&2; fail "man -l zef.1 warns"; }
fi

# Nothing of the reference is lost: every command heading and every option
# it defines is in zef(1), and so is every usage line, in the synopsis.
text "$man_dir/zef.1" > "$dir/zef.txt"
while IFS= read -r heading; do
  grep -qF "$heading" "$dir/zef.txt" || fail "zef(1) lacks the section '$heading'"
done < <(sed -n 's/^## \(zef .*\)/\1/p' "$source/docs/zef.md")
while IFS= read -r term; do
  grep -qF -- "$term" "$dir/zef.txt" || fail "zef(1) lacks the option '$term'"
done < <(grep -B1 '^: ' "$source/docs/zef.md" | sed -n 's/^`\(-[^`]*\)`$/\1/p')
# What --help prints is in zef(1), line for line (blanks aside), for the
# tool and each command; groffs that set - and ' as other characters are
# read back to ASCII.
sed 's/−/-/g; s/’/'"'"'/g; s/^ *//; s/ *$//' "$dir/zef.txt" > "$dir/zef-lines.txt"
for command in "" render info graph check build decompile; do
  "$zef" $command --help | sed 's/^ *//; s/ *$//' | grep . > "$dir/help.txt"
  while IFS= read -r line; do
    grep -qxF -- "$line" "$dir/zef-lines.txt" || fail "zef(1) lacks the line of 'zef $command --help': $line"
  done < "$dir/help.txt"
done
synopsis=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' "$dir/zef.txt")
for command in render info graph check build decompile; do
  grep -q "zef $command " <<< "$synopsis" || fail "the synopsis lacks zef $command"
done

# What roff would misread: a line that starts with a dot or a quote, a
# backslash, a non-ASCII character, inline markup and a table; and a
# command's help text, shown as it is and giving the synopsis its usage.
cat > "$dir/tricky.md" <<'MD'
# tricky — a page for the converter

A paragraph whose second line
.starts with a dot, and the third
'with a quote; a back\slash, 10 × 2 ≤ 21, naïve, `--opt` and **strong**,
a [link](#anchor) and [another](https://example.org/x).

| code | meaning |
|---|---|
| `7` | seven |

- an item
  that goes on

`--flag VALUE`
: what it does,
  continued.

```
.TH not a request
\fB not an escape
```

## tricky run

<!-- tricky help: run -->
```
usage: tricky run FILE
  -x    the option of the help text
```
MD
"$md_to_man" --name tricky --section 1 --summary "a page" --source "zef test" --date 2026-01-01 \
  "$dir/tricky.md" "$dir/tricky.1"
lint "$dir/tricky.1"
text "$dir/tricky.1" | tr -s ' \n' ' ' > "$dir/tricky.txt"
for expected in '.starts with a dot' "'with a quote" 'back\slash' '10 × 2 ≤ 21' 'naïve' '--opt and strong' \
                'a link and another <https://example.org/x>' '7 seven' 'an item that goes on' \
                '--flag VALUE what it does, continued.' '.TH not a request' '\fB not an escape' \
                'SYNOPSIS tricky run FILE DESCRIPTION' 'usage: tricky run FILE -x the option of the help text'; do
  grep -qF -- "$expected" "$dir/tricky.txt" || { cat "$dir/tricky.txt" >&2; fail "tricky.1 lacks '$expected'"; }
done

# A page it cannot convert: one message with the line, status 1, and the
# page that was there is left as it was.
printf '# broken\n\ntext\n\n```\nnever closed\n' > "$dir/broken.md"
echo "old page" > "$dir/broken.1"
set +e
"$md_to_man" --name broken --section 1 --summary x --source x --date x "$dir/broken.md" "$dir/broken.1" 2> "$dir/err"
status=$?
set -e
[[ $status -eq 1 ]] || fail "a broken page gave status $status"
grep -q 'broken.md:5: error: code block is never closed' "$dir/err" || { cat "$dir/err" >&2; fail "wrong message"; }
[[ $(cat "$dir/broken.1") == "old page" ]] || fail "a failed conversion changed the page"
[[ ! -e $dir/broken.1.tmp ]] || fail "a failed conversion left its temporary file"
