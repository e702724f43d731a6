#!/usr/bin/env bash
# Shell completion: bash and zsh complete zef's commands, options, option
# values and file names by extension, the same in both shells.
#   completion_test.sh BASH_COMPLETION_SCRIPT SOURCE_DIR
set -euo pipefail
bash_completion=$1 source=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "completion_test: $*" >&2; exit 1; }

cd "$dir"
touch song.zef other.zef song.zefs take.wav take.flac take.mp3 graph.svg notes.txt
mkdir stems

# shellcheck disable=SC1090
source "$bash_completion"
source "$source/dist/completion/zef.bash"

# The words of a command line being completed at its end, and what zef's
# completion offers there (sorted, one line).
complete_line() {
  local line=$1
  read -r -a COMP_WORDS <<< "$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  _zef zef "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

cases=(
  "zef |--help --version build check decompile diff graph import info play render size watch"
  "zef re|render"
  "zef render |other.zef song.zef song.zefs stems"
  "zef check so|song.zef song.zefs"
  "zef build |song.zefs stems"
  "zef render song.zef --f|--format"
  "zef render song.zef --format |f32 s16 s24"
  "zef render song.zef --container |flac mp3 ogg opus raw wav"
  "zef render song.zef --quality 1|1 10"
  "zef render song.zef --rate 4|44100 48000"
  "zef render song.zef --normalize |"
  "zef render song.zef --peak |"
  "zef render song.zef --stems-channels |"
  "zef render song.zef -o |stems take.flac take.mp3 take.wav"
  "zef render song.zefs --n|--no-dither --normalize"
  "zef render song.zef --stems |stems"
  "zef render song.zef --mute |"
  "zef graph song.zef -o |graph.svg stems"
  "zef decompile song.zef -o |song.zefs stems"
  "zef info song.zef --|--help --json"
  "zef render song.zef --st|--stats --stems --stems-channels"
  "zef render song.zef --sk|--skip-silent"
  "zef play |other.zef song.zef song.zefs stems"
  "zef watch |song.zefs stems"
  "zef play song.zef --d|--device"
  "zef diff |other.zef song.zef song.zefs stems"
  "zef size song.zef --b|--budget"
)
for case in "${cases[@]}"; do
  line=${case%%|*} expected=${case#*|}
  got=$(complete_line "$line")
  [[ $got == "$expected" ]] || fail "bash: '$line' completes to '$got', not '$expected'"
done

# Every option that a command's help (its block in docs/zef.md) documents is
# offered after "zef COMMAND -".
documented() {
  awk -v c="$1" '$0 == "<!-- zef help: " c " -->" {on = 1; next}
                 on && /^```$/ {if (++fences == 2) exit; next}
                 on && fences == 1' "$source/docs/zef.md" | grep -oE '^  (-o|--[a-z-]+)' | tr -d ' ' || true
}
commands=(render info graph check build decompile)
check_documented() {  # SHELL COMMAND OFFERED
  local option
  for option in $(documented "$2"); do
    [[ " $3 " == *" $option "* ]] || fail "$1: 'zef $2 -' does not offer $option (documented in docs/zef.md)"
  done
}
for command in "${commands[@]}"; do
  check_documented bash "$command" "$(complete_line "zef $command -")"
done

# zsh, when it is there: the same lines on a pseudo-terminal.
if command -v zsh > /dev/null; then
  lines=()
  for case in "${cases[@]}"; do lines+=("${case%%|*}"); done
  for command in "${commands[@]}"; do lines+=("zef $command -"); done
  HOME=$dir timeout 60 zsh -f "$source/tests/zsh_complete.zsh" "$source/dist/completion" "$dir" "${lines[@]}" \
    > "$dir/zsh.out" || fail "zsh did not complete (status $?)"
  for case in "${cases[@]}"; do
    grep -qxF -- "$case" "$dir/zsh.out" ||
      fail "zsh: '${case%%|*}' completes to '$(grep -F -- "${case%%|*}|" "$dir/zsh.out" | head -1 | cut -d'|' -f2)', not '${case#*|}'"
  done
  for command in "${commands[@]}"; do
    check_documented zsh "$command" "$(grep -F -- "zef $command -|" "$dir/zsh.out" | head -1 | cut -d'|' -f2)"
  done
fi
