# bash completion for quorvane-cli: commands, each command's options (read from its --help, so
# they are always the program's own), drives from `quorvane-cli drives` and image files by name.
# Installed as /usr/share/bash-completion/completions/quorvane-cli.

_quorvane_cli_files() {
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY+=($(compgen -f -- "$1"))
}

# The drives the program lists, and with volumes the partition nodes on them.
_quorvane_cli_drives() {
    local cur=$1 volumes=$2 dev node
    while read -r _ dev _; do
        [[ $dev == /dev/* ]] || continue
        COMPREPLY+=($(compgen -W "$dev" -- "$cur"))
        if [[ -n $volumes ]]; then
            for node in "$dev"?*; do
                [[ -b $node ]] && COMPREPLY+=($(compgen -W "$node" -- "$cur"))
            done
        fi
    done < <(LC_ALL=C "$3" drives 2>/dev/null)
}

_quorvane_cli() {
    local cli=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    # The command is the first word after the program's name; "--" ends the options.
    local command= i ended=
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -* ]] && continue
        command=${COMP_WORDS[i]}
        break
    done
    if [[ -z $command ]]; then
        local commands
        commands=$(LC_ALL=C "$cli" --help 2>/dev/null | awk '/^  [a-z]/ { print $1 }')
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    for ((i = i + 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && ended=1
    done
    if [[ -z $ended ]]; then
        case $prev in
            --image) _quorvane_cli_files "$cur"; return ;;
            --sector-size) COMPREPLY=($(compgen -W "512 4096" -- "$cur")); return ;;
            --cluster-size) COMPREPLY=($(compgen -W "512 1024 2048 4096 8192 16384 32768 65536" -- "$cur")); return ;;
            --region | --size | --label | -L | --base) return ;;
        esac
        if [[ $cur == -* ]]; then
            local options
            options=$(LC_ALL=C "$cli" "$command" --help 2>/dev/null | grep -oE -- '--[a-z][a-z-]*' | sort -u)
            COMPREPLY=($(compgen -W "$options --" -- "$cur"))
            return
        fi
    fi
    case $command in
        scan | create | delete | init)
            _quorvane_cli_drives "$cur" "" "$cli"
            _quorvane_cli_files "$cur"
            ;;
        format)
            _quorvane_cli_drives "$cur" volumes "$cli"
            _quorvane_cli_files "$cur"
            ;;
    esac
}

complete -F _quorvane_cli quorvane-cli
