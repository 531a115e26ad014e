# Bash completion of kshcli: commands, their options, and the values an option takes.
# Install by sourcing it, or by copying it to /usr/share/bash-completion/completions/kshcli.

_kshcli() {
  local cur prev command i
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local globals="--server --password-file --version --help"

  case $prev in
    --server) return 0 ;;
    --password-file) COMPREPLY=($(compgen -f -- "$cur")); return 0 ;;
    -o|--output|-f|--format) COMPREPLY=($(compgen -W "table list csv json" -- "$cur")); return 0 ;;
    -t|--table|-q|--sql|-u|--user|-s|--separator|-m|--max-rows|-c|--code|-n|--name|-a|--affinity) return 0 ;;
  esac

  # The command is the first word that is neither an option nor the value of --server or
  # --password-file.
  command=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --server|--password-file) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done

  case $command in
    '') COMPREPLY=($(compgen -W "login query listsystems producttype $globals" -- "$cur")) ;;
    login) COMPREPLY=($(compgen -W "--user $globals" -- "$cur")) ;;
    query) COMPREPLY=($(compgen -W "--table --sql --user --output --separator --max-rows $globals" -- "$cur")) ;;
    listsystems) COMPREPLY=($(compgen -W "--user --output --separator $globals" -- "$cur")) ;;
    producttype) COMPREPLY=($(compgen -W "--code --name --affinity --list --help" -- "$cur")) ;;
  esac
  return 0
}
complete -F _kshcli kshcli
