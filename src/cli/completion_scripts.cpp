// SPDX-License-Identifier: Apache-2.0
#include <string>

#include "cli/completion.hpp"

namespace cli {
namespace {

// Each script asks the program itself for candidates (see kCompletionRequestCommand), so the
// scripts stay the same whatever the command tree holds.

constexpr std::string_view kBash = R"SCRIPT(# bash completion for @PROGRAM@
# Written by "@PROGRAM@ completion bash"; load it with:  source <(@PROGRAM@ completion bash)
# Needs bash 4.3 or later.

@FUNCTION@() {
    local show_descriptions=@DESCRIPTIONS@
    local cur=${COMP_WORDS[COMP_CWORD]}
    local before_cursor=${COMP_LINE:0:COMP_POINT}
    # Only the part of the current word before the cursor counts.
    while [[ -n $cur && $before_cursor != *"$cur" ]]; do
        cur=${cur%?}
    done

    # Join what COMP_WORDBREAKS split apart, such as --flag=value.
    local -a words=()
    local i word glue=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((glue)); then
            words[-1]+=$word
            glue=0
        elif [[ $word == "=" && ${#words[@]} -gt 0 && ${words[-1]} == -* ]]; then
            words[-1]+=$word
            glue=1
        else
            words+=("$word")
        fi
    done
    COMPREPLY=()
    # The cursor stands in a flag's value written after "=".
    if ((glue)) || [[ $cur == "=" ]]; then
        return 0
    fi

    local program=${COMP_WORDS[0]}
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
    local output
    output=$("$program" @REQUEST@ "${words[@]}" "+$cur" 2>/dev/null) || return 0
    local mode=${output##*$'\n'}
    local -a lines=()
    [[ $output == *$'\n'* ]] && mapfile -t lines <<<"${output%$'\n'*}"

    case $mode in
    :files)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    :words)
        local line value width=0
        local -a values=() descriptions=()
        for line in "${lines[@]}"; do
            value=${line%%$'\t'*}
            [[ $value == "$cur"* ]] || continue
            values+=("$value")
            if [[ $line == *$'\t'* ]]; then
                descriptions+=("${line#*$'\t'}")
            else
                descriptions+=("")
            fi
            ((${#value} > width)) && width=${#value}
        done
        if ((show_descriptions && ${#values[@]} > 1)); then
            # Shown as a list only; with one candidate left the bare value is inserted.
            for i in "${!values[@]}"; do
                if [[ -n ${descriptions[i]} ]]; then
                    printf -v line '%-*s  (%s)' "$width" "${values[i]}" "${descriptions[i]}"
                    COMPREPLY+=("$line")
                else
                    COMPREPLY+=("${values[i]}")
                fi
            done
        else
            COMPREPLY=("${values[@]}")
        fi
        ;;
    esac
    return 0
}

complete -F @FUNCTION@ -- @PROGRAM_WORD@
)SCRIPT";

// The zsh script strips one level of quoting from the typed words with (Q) and sends PREFIX, the
// current word up to the cursor, behind "+". The last reply line is the mode. For :files it hands
// over to _files. For :words it escapes each ":" in a value, because _describe reads
// "value:description". Any other mode returns 1. When autoload runs the file from $fpath, the
// function runs at once; when sourced, it is registered with compdef.
constexpr std::string_view kZsh = R"SCRIPT(#compdef @PROGRAM@
# zsh completion for @PROGRAM@
# Written by "@PROGRAM@ completion zsh"; "@PROGRAM@ completion zsh --help" tells how to load it.

@FUNCTION@() {
    local show_descriptions=@DESCRIPTIONS@
    local -a request lines candidates
    local output mode line value
    request=("${(@Q)words[2,CURRENT-1]}" "+${(Q)PREFIX}")
    output=$(${~words[1]} @REQUEST@ "${request[@]}" 2>/dev/null) || return 1
    lines=("${(@f)output}")
    mode=${lines[-1]}
    lines=("${(@)lines[1,-2]}")
    case $mode in
    :files)
        _files
        ;;
    :words)
        for line in "${lines[@]}"; do
            value=${line%%$'\t'*}
            value=${value//:/\\:}
            if ((show_descriptions)) && [[ $line == *$'\t'* ]]; then
                candidates+=("$value:${line#*$'\t'}")
            else
                candidates+=("$value")
            fi
        done
        ((${#candidates})) && _describe -t values 'values' candidates
        ;;
    *)
        return 1
        ;;
    esac
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    @FUNCTION@ "$@"
else
    compdef @FUNCTION@ @PROGRAM_WORD@
fi
)SCRIPT";

// fish gets the tokens before the cursor from "commandline -opc" and the current token from
// "commandline -ct". Each reply line is printed as value<TAB>description, which fish shows as a
// candidate with its description. Without descriptions, the tab and what follows are cut off. An
// empty or failed reply ends with "return". The registration uses -f, so fish adds file names only
// when __fish_complete_path is called for :files.
constexpr std::string_view kFish = R"SCRIPT(# fish completion for @PROGRAM@
# Written by "@PROGRAM@ completion fish"; load it with:  @PROGRAM@ completion fish | source

function @FUNCTION@
    set -l show_descriptions @DESCRIPTIONS@
    set -l words (commandline -opc)
    set -l program $words[1]
    set -e words[1]
    set -l current (commandline -ct)
    set -l output ($program @REQUEST@ $words "+$current" 2>/dev/null)
    or return
    test (count $output) -gt 0
    or return
    set -l mode $output[-1]
    set -e output[-1]
    switch $mode
        case :files
            __fish_complete_path "$current"
        case :words
            for line in $output
                if test $show_descriptions -eq 1
                    printf '%s\n' $line
                else
                    string replace -r '\t.*' '' -- $line
                end
            end
    end
end

complete -c @PROGRAM_WORD@ -f -a '(@FUNCTION@)'
)SCRIPT";

// PowerShell keeps each element that ends before the cursor. It also keeps one that ends exactly
// at the cursor when the word to complete is empty, because the cursor then stands after a blank
// and that element is finished. A value holding blanks or characters special to PowerShell is
// inserted in single quotes, with inner quotes doubled. The list text stays the bare value. When
// there is no description to show, the tooltip is the value.
constexpr std::string_view kPowerShell = R"SCRIPT(# powershell completion for @PROGRAM@
# Written by "@PROGRAM@ completion powershell"; load it with:
#     @PROGRAM@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName @PROGRAM_PS@ -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $showDescriptions = @DESCRIPTIONS_PS@
    $elements = @($commandAst.CommandElements)
    $program = $elements[0].Extent.Text
    $words = @()
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $extent = $elements[$i].Extent
        if ($extent.EndOffset -lt $cursorPosition -or
            ($extent.EndOffset -eq $cursorPosition -and $wordToComplete -eq '')) {
            $words += $extent.Text
        }
    }
    $output = @(& $program @REQUEST@ @words "+$wordToComplete" 2>$null)
    if ($output.Count -eq 0) { return }
    $mode = $output[-1]
    # PowerShell offers paths by itself when a completer returns nothing.
    if ($mode -ne ':words') { return }
    for ($i = 0; $i -lt $output.Count - 1; $i++) {
        $value, $description = $output[$i] -split "`t", 2
        if (-not $showDescriptions -or -not $description) { $description = $value }
        $text = $value
        if ($text -match '[\s''"`$&|;,(){}@<>#]') { $text = "'" + ($text -replace "'", "''") + "'" }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $description)
    }
}
)SCRIPT";

// The search resumes just after the inserted text, so a replacement that contains `from` is never
// scanned again. Every placeholder passed here is non-empty.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The program's name as one word of a POSIX shell or fish command.
std::string shellWord(std::string_view text) {
  // A non-empty name made only of ASCII letters, digits and "_-.+" is used as it is; for example,
  // "notes" stays notes.
  bool plain = !text.empty() && text.find_first_not_of(
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop"
                                    "qrstuvwxyz0123456789_-.+") == std::string_view::npos;
  if (plain)
    return std::string(text);
  // Any other name, including an empty one, is single-quoted, and each ' is written as '\''
  // (close, escaped quote, reopen). For example, it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text)
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  return quoted + "'";
}

// PowerShell names are always quoted. Inside single quotes, a quote is written twice, so o'k
// becomes 'o''k'.
std::string powerShellWord(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'')
      quoted += '\'';
  }
  return quoted + "'";
}

// A function name the shells accept, derived from the program's name.
std::string functionName(std::string_view program) {
  // Every byte that is not an ASCII letter or digit becomes "_", so the name is the same under all
  // four shells. For example, "my-app" gives "__my_app_complete" and "notes" gives
  // "__notes_complete".
  std::string name = "__";
  for (char c : program) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += keep ? c : '_';
  }
  return name + "_complete";
}

}  // namespace

// The template for `shell` is filled in by plain text substitution. Each placeholder is replaced
// wherever it occurs.
std::string completionScript(Shell shell, std::string_view programName, bool descriptions) {
  std::string_view text;
  switch (shell) {
    case Shell::Bash:
      text = kBash;
      break;
    case Shell::Zsh:
      text = kZsh;
      break;
    case Shell::Fish:
      text = kFish;
      break;
    case Shell::PowerShell:
      text = kPowerShell;
      break;
  }
  std::string script(text);
  // Comment lines show the name as it is; only code lines need it quoted.
  replaceAll(script, "@PROGRAM_WORD@", shellWord(programName));
  // Only PowerShell's Register-ArgumentCompleter uses this spelling. The other three scripts use
  // @PROGRAM_WORD@.
  replaceAll(script, "@PROGRAM_PS@", powerShellWord(programName));
  replaceAll(script, "@FUNCTION@", functionName(programName));
  // The request name stands between spaces in each script's call of the program, which the script
  // test checks.
  replaceAll(script, "@REQUEST@", kCompletionRequestCommand);
  // PowerShell needs its own boolean literals, while the other shells test show_descriptions as
  // the number 1 or 0.
  replaceAll(script, "@DESCRIPTIONS_PS@", descriptions ? "$true" : "$false");
  replaceAll(script, "@DESCRIPTIONS@", descriptions ? "1" : "0");
  // The raw name goes in last, so its text is never scanned for the other placeholders.
  replaceAll(script, "@PROGRAM@", programName);
  return script;
}

}  // namespace cli
