#compdef @PROGRAM@
# zsh completion for @PROGRAM@
#
# The candidates come from "@PROGRAM@ @REQUEST@ <words before the cursor> <current word>":
# one per line ("word" or "word<TAB>description"), then a line ":<directive>".

__@FUNC@_debug() {
    [[ -n ${BASH_COMP_DEBUG_FILE-} ]] || return 0
    print -r -- "$*" >>"$BASH_COMP_DEBUG_FILE"
}

# Logs the words of a request; a log is easily shared, so the value of --secret-id is
# written as ***.
__@FUNC@_debug_request() {
    [[ -n ${BASH_COMP_DEBUG_FILE-} ]] || return 0
    local -a shown
    local word hide=0
    for word in "$@"; do
        if (( hide )); then
            word='***'
            hide=0
        elif [[ $word == --secret-id ]]; then
            hide=1
        elif [[ $word == --secret-id=* ]]; then
            word='--secret-id=***'
        fi
        shown+=("$word")
    done
    __@FUNC@_debug "asking: ${shown[*]}"
}

_@FUNC@() {
    local -a request answer candidates displays suffix
    local line word directive=0 width=0 described=0

    request=("${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}")
    __@FUNC@_debug_request "${(Q)words[1]}" @REQUEST@ "${request[@]}"
    answer=("${(@f)$("${(Q)words[1]}" @REQUEST@ "${request[@]}" 2>/dev/null)}")
    if [[ ${answer[-1]} == :<-> ]]; then
        directive=${answer[-1]#:}
        answer[-1]=()
    fi
    answer=(${answer:#})
    __@FUNC@_debug "directive $directive with ${#answer} candidate(s)"

    (( directive & 1 )) && return 1
    (( directive & 2 )) && suffix=(-S '')

    # In an "--option=value" word only the value is completed.
    if [[ $PREFIX == -*=* ]]; then
        local head=${PREFIX%%=*}
        compset -P "${(b)head}="
    fi

    if (( directive & 8 )); then
        local -a extensions
        for line in $answer; do
            extensions+=("${line%%$'\t'*}")
        done
        # A lone "(ext)" at the end would read as a glob qualifier.
        if (( ${#extensions} == 1 )); then
            _files -g "*.${extensions[1]}"
        else
            _files -g "*.(${(j:|:)extensions})"
        fi
        return
    fi
    if (( directive & 16 )); then
        local base=${answer[1]%%$'\t'*}
        if [[ -n $base ]]; then
            [[ $base == /* ]] || base=$PWD/$base
            _path_files -W "$base" -/
        else
            _path_files -/
        fi
        return
    fi

    for line in $answer; do
        word=${line%%$'\t'*}
        candidates+=("$word")
        (( ${#word} > width )) && width=${#word}
        [[ $line == *$'\t'?* ]] && described=1
    done
    if (( ${#candidates} == 0 )); then
        (( directive & 4 )) || _files
        return
    fi

    local -a grouping=(-J @FUNC@)
    (( directive & 32 )) && grouping=(-V @FUNC@)
    if (( described )); then
        for line in $answer; do
            word=${line%%$'\t'*}
            if [[ $line == *$'\t'?* ]]; then
                displays+=("${(r:width:)word}  -- ${line#*$'\t'}")
            else
                displays+=("$word")
            fi
        done
        compadd "${grouping[@]}" "${suffix[@]}" -l -d displays -- "${candidates[@]}"
    else
        compadd "${grouping[@]}" "${suffix[@]}" -- "${candidates[@]}"
    fi
}

# Loaded from fpath the file is the body of _@FUNC@; sourced it registers the function.
if [[ ${funcstack[1]-} == _@FUNC@ ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @PROGRAM@
fi
