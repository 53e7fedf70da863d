# fish completion for @PROGRAM@
#
# The candidates come from "@PROGRAM@ @REQUEST@ <words before the cursor> <current word>":
# one per line ("word" or "word<TAB>description"), then a line ":<directive>".

function __@FUNC@_debug
    test -n "$BASH_COMP_DEBUG_FILE"; or return 0
    printf '%s\n' "$argv" >>"$BASH_COMP_DEBUG_FILE"
end

# Logs the words of a request; a log is easily shared, so the value of --secret-id is
# written as ***.
function __@FUNC@_debug_request
    test -n "$BASH_COMP_DEBUG_FILE"; or return 0
    set -l shown
    set -l hide 0
    for word in $argv
        if test $hide -eq 1
            set word '***'
            set hide 0
        else if string match -q -- --secret-id "$word"
            set hide 1
        else if string match -q -- '--secret-id=*' "$word"
            set word '--secret-id=***'
        end
        set -a shown "$word"
    end
    __@FUNC@_debug "asking: $shown"
end

# Fish's own file-name completion of the token $argv[1] (with "~", variables and
# "--option=" prefixes handled by fish), without descriptions. Directories end in "/".
function __@FUNC@_files
    complete -C "__@FUNC@_no_such_command $argv[1]" | string replace -r -- '\t.*' ''
end

# Sets __@FUNC@_results to the candidates for the word under the cursor. Fails when
# fish should complete file names by itself.
function __@FUNC@_prepare
    set -g __@FUNC@_results
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l program $tokens[1]
    set -l request $tokens[2..-1] "$current"
    __@FUNC@_debug_request $program @REQUEST@ $request

    set -l answer ($program @REQUEST@ $request 2>/dev/null)
    set -l directive 0
    if test (count $answer) -gt 0; and string match -qr '^:[0-9]+$' -- $answer[-1]
        set directive (string sub -s 2 -- $answer[-1])
        set -e answer[-1]
    end
    set answer (string match -v -- '' $answer)
    __@FUNC@_debug "directive $directive with "(count $answer)" candidate(s)"

    if test (math "bitand($directive, 1)") -ne 0
        return 0
    end

    set -l results
    if test (math "bitand($directive, 8)") -ne 0
        set -l extensions (string replace -r -- '\t.*' '' $answer)
        for path in (__@FUNC@_files "$current")
            if string match -q -- '*/' "$path"
                set -a results "$path"
            else
                for extension in $extensions
                    if string match -q -- "*.$extension" "$path"
                        set -a results "$path"
                        break
                    end
                end
            end
        end
    else if test (math "bitand($directive, 16)") -ne 0
        set -l base (string replace -r -- '\t.*' '' $answer[1])
        if test -n "$base"
            if pushd "$base" 2>/dev/null
                set results (__@FUNC@_files "$current" | string match -- '*/')
                popd
            end
        else
            set results (__@FUNC@_files "$current" | string match -- '*/')
        end
    else if test (count $answer) -eq 0
        test (math "bitand($directive, 4)") -ne 0
        return
    else
        # Fish keeps only candidates that begin with the whole word, "--option=" included.
        set -l prefix ''
        if string match -qr -- '^-[^=]*=' "$current"
            set prefix (string replace -r -- '=.*' '=' "$current")
        end
        set results $prefix$answer
    end

    if test (math "bitand($directive, 32)") -eq 0; and test (count $results) -gt 1
        set results (printf '%s\n' $results | sort)
    end
    # Fish adds a space after a lone candidate; a second candidate that extends it keeps
    # fish at the common part, without the space.
    if test (math "bitand($directive, 2)") -ne 0; and test (count $results) -eq 1
        set -l word (string replace -r -- '\t.*' '' $results[1])
        set -a results "$word."
    end
    set -g __@FUNC@_results $results
    return 0
end

complete -c @PROGRAM@ -e
complete -c @PROGRAM@ -n '__@FUNC@_prepare' -f -k -a '$__@FUNC@_results'
