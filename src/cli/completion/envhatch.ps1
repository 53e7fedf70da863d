# powershell completion for @PROGRAM@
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
