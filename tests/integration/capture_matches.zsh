# Sourced by an interactive zsh on a pseudo-terminal: loads the completion
# system through compinit with the directory $VORLEN_FPATH first on fpath,
# and makes Tab record what each completion offers instead of inserting it.
# Every match the completion functions add goes to $VORLEN_MATCHES, one per
# line, and each completion ends with a line "--end--".

fpath=($VORLEN_FPATH $fpath)
autoload -Uz compinit && compinit -u -d $VORLEN_DUMP

# The completion functions add their matches through compadd; a copy of
# each call with -A collects the words that match what was typed. Calls that
# only fill arrays (-O, -A, -D) are the completion system's own bookkeeping
# and add nothing to the list.
compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
    builtin compadd "$@"
    return
  fi
  local -a matches
  builtin compadd -A matches "$@"
  (( $#matches )) && print -rl -- $matches >> $VORLEN_MATCHES
  builtin compadd "$@"
}

# Runs after every completion: the line stays as typed and nothing is
# listed, so the next line can be typed over it. The completion system
# empties comppostfuncs before calling its entries, hence the re-arming.
end_of_completion() {
  compstate[insert]=''
  compstate[list]=''
  print -r -- --end-- >> $VORLEN_MATCHES
  comppostfuncs=(end_of_completion)
}
comppostfuncs=(end_of_completion)

bindkey '^I' complete-word
# The caller types the lines once this prompt shows.
PS1='completion''-ready> '
