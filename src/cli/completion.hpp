// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

class Command;

/// The shells that `completion` writes scripts for.
enum class Shell { Bash, Zsh, Fish, PowerShell };

/// The name of the hidden command that the scripts call for candidates. Its arguments are the
/// words after the program's name up to the cursor; the last one is the word under the cursor
/// (up to the cursor) behind one "+", so that it is never empty, as some shells drop empty
/// arguments.
inline constexpr std::string_view kCompletionRequestCommand = "__complete";

/// What the shell should offer after the candidates.
enum class CompletionMode {
  Words,  // the candidates only
  Files,  // file and directory names
  None,   // nothing
};

/// One thing the shell may put in place of the current word.
struct Candidate {
  std::string value;
  std::string description;  // one line, may be empty
};

struct Completions {
  std::vector<Candidate> candidates;
  CompletionMode mode = CompletionMode::None;
};

/// The candidates for `partial`, the word under the cursor, after the words `before` it
/// (without the program's name), in the tree under `root`. Sets no flag variable.
Completions complete(Command& root, const std::vector<std::string>& before,
                     std::string_view partial);

/// The reply of the completion-request command: one line per candidate, "value" or
/// "value<TAB>description", then a last line ":words", ":files" or ":none".
std::string renderCompletions(const Completions& completions);

/// A script for `shell` that completes the program named `programName` by running it with the
/// completion-request command; `descriptions` = show candidates' descriptions where the shell can.
std::string completionScript(Shell shell, std::string_view programName, bool descriptions);

/// The shell's name as the `completion` subcommands spell it ("bash", "zsh", "fish", "powershell").
std::string_view shellName(Shell shell);

}  // namespace cli
