# zsh_complete.zsh COMPLETION_DIR WORK_DIR LINE...
# Runs an interactive zsh on a pseudo-terminal with the completion functions
# of COMPLETION_DIR, presses Tab at the end of each LINE (in WORK_DIR) and
# prints "LINE|MATCHES", the matches it offered sorted on one line. The
# matches are caught by wrapping compadd, through which every completion
# function adds them.
zmodload zsh/zpty || exit 1
completion_dir=$1 work=$2
shift 2
zpty z zsh -f -i
zpty -w z "PROMPT='' RPROMPT=''; fpath=(${(q)completion_dir} \$fpath); autoload -Uz compinit; compinit -u -d ${(q)work}/.zcompdump; cd ${(q)work}"
# Calls that only ask which words match (-O, -A, -D) pass through; the
# others print their matches, then add them as usual.
zpty -w z 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi; local -a hits; builtin compadd -A hits "$@"; (( $#hits )) && print -r -- "<m>"${^hits}"</m>"; builtin compadd "$@"; }'
# A word that the terminal's echo of the command does not hold marks the
# end of each answer.
zpty -w z 'print -r -- "RE""ADY"'
zpty -r z out '*READY*' || exit 1
for line in "$@"; do
  zpty -w -n z "$line"$'\t'
  zpty -w z $'\C-u''print -r -- "DO""NE"'
  zpty -r z out '*DONE*' || exit 1
  matches=(${(f)"$(print -r -- ${out//$'\r'/} | grep -o '<m>[^<]*</m>' | sed 's/^<m>//; s/<\/m>$//' | sort -u)"})
  print -r -- "$line|${(j: :)matches}"
done
zpty -d z
