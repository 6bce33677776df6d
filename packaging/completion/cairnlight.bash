# bash completion for cairnlight                                  -*- shell-script -*-

_cairnlight() {
  local cur prev words cword
  _init_completion || return

  local commands="login status update verify repair play sign-out invoke"
  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  case ${words[1]} in
    update)
      [[ $prev == --limit-rate ]] && return
      COMPREPLY=($(compgen -W "--full --limit-rate --help" -- "$cur"))
      ;;
    verify)
      COMPREPLY=($(compgen -W "--full --help" -- "$cur"))
      ;;
    repair)
      [[ $prev == --limit-rate ]] && return
      COMPREPLY=($(compgen -W "--limit-rate --help" -- "$cur"))
      ;;
    invoke)
      # The window's commands; their JSON arguments are left to the user.
      if ((cword == 2)); then
        COMPREPLY=($(compgen -W "login load_saved_session save_saved_session sign_out
          check_update download_and_install launch_game --help" -- "$cur"))
      elif ((cword == 3)); then
        COMPREPLY=($(compgen -W "-" -- "$cur"))
      fi
      ;;
    login)
      # The user name is the player's own.
      [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--help" -- "$cur"))
      ;;
    status | play | sign-out)
      COMPREPLY=($(compgen -W "--help" -- "$cur"))
      ;;
  esac
} &&
  complete -F _cairnlight cairnlight
