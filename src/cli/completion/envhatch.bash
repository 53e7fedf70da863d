# bash completion for @PROGRAM@
#
# The candidates come from "@PROGRAM@ @REQUEST@ <words before the cursor> <current word>":
# one per line ("word" or "word<TAB>description"), then a line ":<directive>".

__@FUNC@_debug() {
    [[ -n ${BASH_COMP_DEBUG_FILE-} ]] || return 0
    printf '%s\n' "$*" >>"$BASH_COMP_DEBUG_FILE"
}

# Logs the words of a request; a log is easily shared, so the value of --secret-id is
# written as ***.
__@FUNC@_debug_request() {
    [[ -n ${BASH_COMP_DEBUG_FILE-} ]] || return 0
    local -a shown=()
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

# Adds the lines that a command prints to COMPREPLY.
__@FUNC@_reply_from() {
    local item
    while IFS= read -r item; do
        COMPREPLY+=("$item")
    done < <("$@")
}

# Bash replaces only the part of the word after its last ":" (a word-break character), so
# the text up to that ":" comes off the replies.
__@FUNC@_trim_colons() {
    [[ $1 == *:* && $COMP_WORDBREAKS == *:* ]] || return 0
    local head=${1%"${1##*:}"} i
    for i in "${!COMPREPLY[@]}"; do
        COMPREPLY[i]=${COMPREPLY[i]#"$head"}
    done
}

__@FUNC@_complete() {
    local target=
    __@FUNC@_fill
    __@FUNC@_trim_colons "$target"
}

__@FUNC@_fill() {
    local cur words cword
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi

    local program=${words[0]}
    local -a request=("${words[@]:1:cword-1}" "$cur")
    __@FUNC@_debug_request "$program" @REQUEST@ "${request[@]}"

    local -a answer=()
    local line
    while IFS= read -r line; do
        answer+=("$line")
    done < <("$program" @REQUEST@ "${request[@]}" 2>/dev/null)

    local directive=0 count=${#answer[@]}
    if (( count > 0 )) && [[ ${answer[count-1]} =~ ^:([0-9]+)$ ]]; then
        directive=${BASH_REMATCH[1]}
        unset 'answer[count-1]'
    fi
    __@FUNC@_debug "directive $directive with ${#answer[@]} candidate(s)"

    (( directive & 1 )) && return 0
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    (( directive & 32 )) && compopt -o nosort 2>/dev/null

    # File names complete the part after "=" of an "--option=value" word.
    target=$cur
    [[ $target == -*=* ]] && target=${target#*=}

    if (( directive & 8 )); then
        # The candidates are extensions: directories, and files that end in one of them.
        compopt -o filenames 2>/dev/null
        local extension
        for line in "${answer[@]}"; do
            extension=${line%%$'\t'*}
            [[ -n $extension ]] && __@FUNC@_reply_from compgen -f -X "!*.$extension" -- "$target"
        done
        __@FUNC@_reply_from compgen -d -- "$target"
        return 0
    fi
    if (( directive & 16 )); then
        compopt -o filenames 2>/dev/null
        local base=
        (( ${#answer[@]} > 0 )) && base=${answer[0]%%$'\t'*}
        if [[ -n $base ]]; then
            __@FUNC@_reply_from eval 'cd -- "$base" 2>/dev/null && compgen -d -- "$target"'
        else
            __@FUNC@_reply_from compgen -d -- "$target"
        fi
        return 0
    fi

    if (( ${#answer[@]} == 0 )); then
        if (( !(directive & 4) )); then
            compopt -o filenames 2>/dev/null
            __@FUNC@_reply_from compgen -f -- "$target"
        fi
        return 0
    fi

    local word
    if [[ ${COMP_TYPE-} == 63 ]] && (( ${#answer[@]} > 1 )); then
        # Bash is listing the alternatives: show each one with its description.
        local width=0 entry
        for line in "${answer[@]}"; do
            word=${line%%$'\t'*}
            (( ${#word} > width )) && width=${#word}
        done
        for line in "${answer[@]}"; do
            word=${line%%$'\t'*}
            entry=$word
            if [[ $line == *$'\t'* && -n ${line#*$'\t'} ]]; then
                printf -v entry '%-*s  (%s)' "$width" "$word" "${line#*$'\t'}"
                if [[ -n ${COLUMNS-} ]] && (( COLUMNS > 10 && ${#entry} >= COLUMNS )); then
                    entry="${entry:0:COLUMNS-4}..."
                fi
            fi
            COMPREPLY+=("$entry")
        done
        return 0
    fi
    for line in "${answer[@]}"; do
        COMPREPLY+=("${line%%$'\t'*}")
    done
}

complete -F __@FUNC@_complete @PROGRAM@
