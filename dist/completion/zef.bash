# bash completion for zef: commands, each command's options, and file names
# by extension (modules *.zef, song sources *.zefs, outputs by their format).
_zef()
{
    local cur prev words cword
    _init_completion || return

    local commands="render info graph check build decompile"
    if [[ $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi

    local command=${words[1]}
    case $command,$prev in
        render,-o)         _filedir wav; return ;;
        render,--format)   COMPREPLY=($(compgen -W "s16 f32" -- "$cur")); return ;;
        render,--stems)    _filedir -d; return ;;
        render,--mute | render,--solo | render,--rows | render,--threads) return ;;
        graph,-o)          _filedir '@(dot|gv|svg|png|pdf)'; return ;;
        build,-o)          _filedir zef; return ;;
        decompile,-o)      _filedir zefs; return ;;
    esac

    if [[ $cur == -* ]]; then
        local options
        case $command in
            render)    options="-o --format --stems --mute --solo --rows --stats --quiet --threads --help" ;;
            info)      options="--json --help" ;;
            graph | build | decompile) options="-o --help" ;;
            check)     options="--help" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    case $command in
        render | info | graph | check | decompile) _filedir zef ;;
        build) _filedir zefs ;;
    esac
} &&
    complete -F _zef zef
