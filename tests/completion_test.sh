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
touch song.zef other.zef song.zefs take.wav graph.svg notes.txt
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
  "zef |--help --version build check decompile graph info render"
  "zef re|render"
  "zef render |other.zef song.zef stems"
  "zef check so|song.zef"
  "zef build |song.zefs stems"
  "zef render song.zef --f|--format"
  "zef render song.zef --format |f32 s16"
  "zef render song.zef -o |stems take.wav"
  "zef render song.zef --stems |stems"
  "zef render song.zef --mute |"
  "zef graph song.zef -o |graph.svg stems"
  "zef decompile song.zef -o |song.zefs stems"
  "zef info song.zef --|--help --json"
  "zef render song.zef --st|--stats --stems"
)
for case in "${cases[@]}"; do
  line=${case%%|*} expected=${case#*|}
  got=$(complete_line "$line")
  [[ $got == "$expected" ]] || fail "bash: '$line' completes to '$got', not '$expected'"
done

# zsh, when it is there: the same lines on a pseudo-terminal.
if command -v zsh > /dev/null; then
  lines=()
  for case in "${cases[@]}"; do lines+=("${case%%|*}"); done
  HOME=$dir timeout 60 zsh -f "$source/tests/zsh_complete.zsh" "$source/dist/completion" "$dir" "${lines[@]}" \
    > "$dir/zsh.out" || fail "zsh did not complete (status $?)"
  for case in "${cases[@]}"; do
    grep -qxF -- "$case" "$dir/zsh.out" ||
      fail "zsh: '${case%%|*}' completes to '$(grep -F -- "${case%%|*}|" "$dir/zsh.out" | head -1 | cut -d'|' -f2)', not '${case#*|}'"
  done
fi
