#include "cli/completion_scripts.h"

#include <cctype>

#include "cli/completion.h"
#include "support/text.h"

namespace envhatch::cli {

namespace {

// Every script asks "@PROGRAM@ @REQUEST@ <words before the cursor> <current word>" and reads
// one candidate per line ("word" or "word<TAB>description"), then ":<directive>".
// Directive bits: 1 error, 2 no space, 4 no file names, 8 extensions, 16 directories only,
// 32 keep order.

constexpr const char* kBash = R"SCRIPT(# bash completion for @PROGRAM@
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
)SCRIPT";

constexpr const char* kZsh = R"SCRIPT(#compdef @PROGRAM@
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
)SCRIPT";

constexpr const char* kFish = R"SCRIPT(# fish completion for @PROGRAM@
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
)SCRIPT";

constexpr const char* kPowershell = R"SCRIPT(# powershell completion for @PROGRAM@
#
# The candidates come from "@PROGRAM@ @REQUEST@ <words before the cursor> <current word>":
# one per line ("word" or "word<TAB>description"), then a line ":<directive>".

function __@FUNC@_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -Encoding utf8 -FilePath $env:BASH_COMP_DEBUG_FILE
    }
}

# Logs the words of a request; a log is easily shared, so the value of --secret-id is
# written as ***.
function __@FUNC@_debug_request {
    if (-not $env:BASH_COMP_DEBUG_FILE) { return }
    $hide = $false
    $shown = @(foreach ($word in $args) {
        if ($hide) {
            '***'
            $hide = $false
        } elseif ($word -ceq '--secret-id') {
            $word
            $hide = $true
        } elseif ($word -clike '--secret-id=*') {
            '--secret-id=***'
        } else {
            $word
        }
    })
    __@FUNC@_debug "asking: $shown"
}

Register-ArgumentCompleter -Native -CommandName '@PROGRAM@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $elements = @($commandAst.CommandElements)
    $program = $elements[0].Extent.Text
    # The words before the cursor; a word under the cursor is replaced by its part before it.
    $before = @($elements | Select-Object -Skip 1 |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } |
        ForEach-Object { $_.Extent.Text })
    if ($wordToComplete -ne '' -and $before.Count -gt 0) {
        $before = @($before | Select-Object -First ($before.Count - 1))
    }
    $request = @($before) + @($wordToComplete)

    # Before PowerShell 7.3 an empty argument only reaches a native program written as "".
    $legacy = $PSVersionTable.PSVersion -lt [version]'7.3' -or
        $PSNativeCommandArgumentPassing -eq 'Legacy'
    if ($legacy) {
        $request = @($request | ForEach-Object { if ($_ -eq '') { '""' } else { $_ } })
    }
    __@FUNC@_debug_request $program @REQUEST@ @request

    $answer = @(& $program @REQUEST@ @request 2>$null)
    $directive = 0
    if ($answer.Count -gt 0 -and $answer[-1] -match '^:(\d+)$') {
        $directive = [int]$Matches[1]
        $answer = @($answer | Select-Object -First ($answer.Count - 1))
    }
    __@FUNC@_debug "directive $directive with $($answer.Count) candidate(s)"

    if ($directive -band 1) { return }

    # In an "--option=value" word only the value is completed; results get the "--option="
    # part back, and file names keep the directory part that was typed.
    $prefix = ''
    $word = $wordToComplete
    if ($wordToComplete -match '^(-[^=]*=)(.*)$') {
        $prefix = $Matches[1]
        $word = $Matches[2]
    }
    $folder = $word.Substring(0, $word.LastIndexOfAny([char[]]'/\') + 1)

    $candidates = @(foreach ($line in $answer) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $description = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $parts[0] }
        [pscustomobject]@{ Word = $parts[0]; Description = $description }
    })

    if ($directive -band 8) {
        $extensions = @($candidates | ForEach-Object { '.' + $_.Word })
        Get-ChildItem -Path "$word*" -ErrorAction SilentlyContinue |
            Where-Object { $_.PSIsContainer -or $extensions -contains $_.Extension } |
            ForEach-Object {
                [System.Management.Automation.CompletionResult]::new(
                    $prefix + $folder + $_.Name, $_.Name, 'ProviderItem', $_.FullName)
            }
        return
    }
    if ($directive -band 16) {
        $base = if ($candidates.Count -gt 0) { $candidates[0].Word } else { '.' }
        Get-ChildItem -Path (Join-Path $base "$word*") -Directory `
            -ErrorAction SilentlyContinue |
            ForEach-Object {
                [System.Management.Automation.CompletionResult]::new(
                    $prefix + $folder + $_.Name, $_.Name, 'ProviderContainer', $_.FullName)
            }
        return
    }

    if ($candidates.Count -eq 0) {
        if ($directive -band 4) {
            # A bare empty string keeps PowerShell from falling back to file names; a
            # CompletionResult cannot carry an empty text.
            return ''
        }
        return
    }

    if (-not ($directive -band 32)) {
        $candidates = @($candidates | Sort-Object -Property Word)
    }
    foreach ($candidate in $candidates) {
        $text = $candidate.Word
        if ($text -match '[\s''"`$|&;(){}<>,@#]') {
            $text = "'" + ($text -replace "'", "''") + "'"
        }
        $text = $prefix + $text
        if ($candidates.Count -eq 1 -and -not ($directive -band 2)) {
            $text += ' '
        }
        [System.Management.Automation.CompletionResult]::new(
            $text, $candidate.Word, 'ParameterValue', $candidate.Description)
    }
}
)SCRIPT";

std::string fill(const char* script, const std::string& program, bool descriptions) {
  std::string function;
  for (char c : program) {
    function += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  }
  std::string filled = text::replaceAll(script, "@FUNC@", function);
  filled = text::replaceAll(filled, "@REQUEST@",
                            descriptions ? kCompleteCommandName : kCompleteNoDescCommandName);
  return text::replaceAll(filled, "@PROGRAM@", program);
}

}  // namespace

std::string bashScript(const std::string& program, bool descriptions) {
  return fill(kBash, program, descriptions);
}

std::string zshScript(const std::string& program, bool descriptions) {
  return fill(kZsh, program, descriptions);
}

std::string fishScript(const std::string& program, bool descriptions) {
  return fill(kFish, program, descriptions);
}

std::string powershellScript(const std::string& program, bool descriptions) {
  return fill(kPowershell, program, descriptions);
}

}  // namespace envhatch::cli
