# bash completion for vorlen-cli and vorlen-client          -*- shell-script -*-
#
# Installed once under each program's name, so that bash-completion loads it
# on demand for either. The two programs share one grammar; the reduced one
# (vorlen-client) lacks wizard-install and shows other placeholders, which
# do not matter here.

# Prints the long option of `$2` (a list of options) that the word `$1`
# names: the option itself or its only completion; nothing when `$1` is
# unknown or ambiguous, as the programs themselves treat it.
_vorlen_resolve_option()
{
    local word=$1 option match=
    for option in $2; do
        [[ $option == "$word" ]] && { printf '%s\n' "$option"; return; }
        if [[ $option == "$word"* ]]; then
            [[ $match ]] && return
            match=$option
        fi
    done
    [[ $match ]] && printf '%s\n' "$match"
}

_vorlen()
{
    local cur prev words cword split
    _init_completion -s -n : || return

    local program=${words[0]##*/}
    local commands="list upload download install scan-local wizard-upload wizard-install"
    [[ $program == vorlen-client ]] && commands="list upload download install scan-local wizard-upload"

    # Options that take a value, at the main level and after the command word.
    local main_options="--help --server" main_valued="--server"
    local valued="--name --bottle-name --description --tags --arch --runner --windows-version --bottles-dir"

    # The command word: the first word that is neither an option nor the
    # value of --server (in either spelling, --server URL or --server=URL).
    local i word option command= command_at=0
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $word == -* ]]; then
            [[ $word == *=* ]] && continue
            option=$(_vorlen_resolve_option "$word" "$main_options")
            [[ $option == "$main_valued" ]] && ((i++))
            continue
        fi
        command=$word
        command_at=$i
        break
    done

    if [[ -z $command ]]; then
        # A URL: nothing sensible to offer.
        [[ $split == true ]] && return
        [[ $prev == --* && $(_vorlen_resolve_option "$prev" "$main_options") == "$main_valued" ]] &&
            return
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "-h $main_options" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options positionals
    case $command in
        list) options="" positionals="" ;;
        upload)
            options="--name --bottle-name --description --tags --arch --runner --windows-version"
            positionals="archive"
            ;;
        download) options="" positionals="id destination" ;;
        install) options="--bottles-dir --replace" positionals="bottle" ;;
        scan-local) options="--bottles-dir --json" positionals="" ;;
        wizard-upload) options="--bottles-dir" positionals="" ;;
        wizard-install)
            [[ $program == vorlen-client ]] && return
            options="--bottles-dir --replace" positionals=""
            ;;
        *) return ;;
    esac
    options="--help $options"

    # The value of an option, given as the next word or after "=".
    if [[ $prev == --* ]]; then
        option=$(_vorlen_resolve_option "$prev" "$options")
        case $option in
            --bottles-dir)
                _filedir -d
                return
                ;;
            --arch)
                COMPREPLY=($(compgen -W "win32 win64" -- "$cur"))
                return
                ;;
            "") ;;
            *) [[ " $valued " == *" $option "* ]] && return ;;
        esac
    fi
    [[ $split == true ]] && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-h $options" -- "$cur"))
        return
    fi

    # Which positional the word under the cursor is: count those before it,
    # skipping options and their values.
    local taken=0
    for ((i = command_at + 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $word == -* ]]; then
            [[ $word == *=* ]] && continue
            option=$(_vorlen_resolve_option "$word" "$options")
            [[ $option && " $valued " == *" $option "* ]] && ((i++))
            continue
        fi
        ((taken++))
    done
    local -a wanted=($positionals)
    case ${wanted[taken]-} in
        archive) _filedir 'tar.gz' ;;
        destination) _filedir -d ;;
        id | bottle) ;; # known only to the server
        *) COMPREPLY=($(compgen -W "$options" -- "$cur")) ;;
    esac
} &&
    complete -F _vorlen vorlen-cli vorlen-client

# ex: filetype=sh
