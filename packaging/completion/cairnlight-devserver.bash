# bash completion for cairnlight-devserver                        -*- shell-script -*-

# The published versions in the builds directory named by --builds on the line.
_cairnlight_devserver_versions() {
  local builds="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --builds) builds=${words[i + 1]} ;;
      --builds=*) builds=${words[i]#--builds=} ;;
    esac
  done
  builds=${builds/#\~/$HOME}
  [[ -d $builds ]] || return
  local dir names=()
  for dir in "$builds"/*/; do
    dir=${dir%/}
    dir=${dir##*/}
    [[ $dir != latest && -f $builds/$dir/linux.json ]] && names+=("$dir")
  done
  COMPREPLY=($(compgen -W "${names[*]}" -- "$cur"))
}

_cairnlight_devserver() {
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    --accounts | --database | --config | --token-key | --password-file | --signing-key | --out)
      _filedir
      return
      ;;
    --build)
      _filedir zip
      return
      ;;
    --builds)
      _filedir -d
      return
      ;;
    --password-env)
      COMPREPLY=($(compgen -v -- "$cur"))
      return
      ;;
    --host | --port | --token-ttl | --download-base | --user | --email | --version | --keep | \
      --max-connections | --max-connections-per-address)
      return
      ;;
  esac
  $split && return

  local subcommands="add-user remove-user list-users publish list-builds rollback prune keygen serve"
  local one_account="--user --email --password-file --password-env --build --version --host
    --port --token-ttl --download-base --max-connections --max-connections-per-address --help"
  if ((cword == 1)); then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$one_account" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    fi
    return
  fi

  local options
  case ${words[1]} in
    add-user | remove-user | list-users) options="--database --accounts --help" ;;
    publish) options="--builds --version --signing-key --config --help" ;;
    keygen) options="--out --help" ;;
    list-builds) options="--builds --help" ;;
    prune) options="--builds --keep --help" ;;
    rollback)
      options="--builds --signing-key --config --help"
      if [[ $cur != -* ]]; then
        _cairnlight_devserver_versions
        return
      fi
      ;;
    serve)
      options="--config --database --accounts --builds --token-key --host --port --token-ttl
        --download-base --max-connections --max-connections-per-address --trusted-proxy --help"
      ;;
    -*) options=$one_account ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
  elif [[ ${words[1]} == publish ]]; then
    _filedir zip
  fi
} &&
  complete -F _cairnlight_devserver cairnlight-devserver
