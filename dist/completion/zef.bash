# bash completion for zef: commands, each command's options, and file names
# by extension (modules *.zef, song sources *.zefs, outputs by their format).
# Option values are completed where they are a fixed set (or a usual one:
# --rate); numbers and channel lists are left to the user.
_zef()
{
    local cur prev words cword
    _init_completion || return

    local commands="render info graph check build decompile play watch diff size import"
    if [[ $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi

    local command=${words[1]}
    case $command,$prev in
        render,-o)         _filedir '@(wav|raw|flac|ogg|opus|mp3|mid)'; return ;;
        render,--container) COMPREPLY=($(compgen -W "wav raw flac ogg opus mp3" -- "$cur")); return ;;
        render,--format)   COMPREPLY=($(compgen -W "s16 s24 f32" -- "$cur")); return ;;
        render,--quality)  COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7 8 9 10" -- "$cur")); return ;;
        render,--rate)     COMPREPLY=($(compgen -W "44100 48000 88200 96000 176400 192000" -- "$cur")); return ;;
        render,--stems)    _filedir -d; return ;;
        render,--normalize | render,--peak | render,--stems-channels) return ;;
        render,--mute | render,--solo | render,--rows | render,--threads) return ;;
        play,--mute | play,--solo | play,--rows | play,--threads | play,--device) return ;;
        watch,--mute | watch,--solo | watch,--rows | watch,--threads | watch,--device) return ;;
        graph,-o)          _filedir '@(dot|gv|svg|png|pdf)'; return ;;
        build,-o)          _filedir zef; return ;;
        decompile,-o)      _filedir zefs; return ;;
        size,-o)           _filedir zef; return ;;
        import,-o | import,--template) _filedir zefs; return ;;
        import,--map | import,--rows-per-beat) return ;;
        size,--against)    _filedir '@(zef|zefs)'; return ;;
        size,--budget | diff,--device) return ;;
    esac

    if [[ $cur == -* ]]; then
        local options
        case $command in
            render)    options="-o --container --format --quality --rate --normalize --peak --no-dither
                                --stems --stems-channels --skip-silent --mute --solo --rows --stats --quiet
                                --threads --help" ;;
            info)      options="--json --help" ;;
            graph | build | decompile) options="-o --help" ;;
            check)     options="--help" ;;
            diff)      options="--json --song-only --stems --play --device --help" ;;
            size)      options="--json --budget --against --shrink -o --help" ;;
            import)    options="-o --template --map --rows-per-beat --quiet --help" ;;
            play | watch) options="--rows --loop --loop= --mute --solo --threads --device --watch --help" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    case $command in
        render | play | diff | size) _filedir '@(zef|zefs)' ;;
        info | graph | check) _filedir '@(zef|zefs)' ;;
        decompile) _filedir zef ;;
        build | watch) _filedir zefs ;;
        import) _filedir '@(mid|midi)' ;;
    esac
} &&
    complete -F _zef zef
