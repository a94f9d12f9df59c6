// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/output.hpp"
#include "cli/command.hpp"

namespace cli {

/// Runs the tree over `args` (without the program name): dispatch, flags, help, positional rule,
/// run handler. Writes help to `out` and the layer's own failure report to `err`; returns the
/// run's error (already reported once by the layer), or success.
base::Status dispatch(Command& root, const std::vector<std::string>& args, base::Output& out,
                      base::Output& err);

/// The same over the process's standard output and standard error.
base::Status dispatch(Command& root, const std::vector<std::string>& args);

/// The command that a list of words selects below `start`, and the words left for it.
struct FoundCommand {
  Command* command = nullptr;
  std::vector<std::string> args;
  std::optional<std::string> unknownWord;  // a root's word that names none of its subcommands
};

/// The index of the first word of `args` that is neither a flag nor a flag's value for
/// `command`, or nullopt; "--" ends the search.
std::optional<size_t> firstCommandWord(const Command& command,
                                       const std::vector<std::string>& args);

/// Walks down from `start` while the first such word names a subcommand exactly.
FoundCommand findCommand(Command& start, const std::vector<std::string>& args);

/// "\n\nDid you mean this?\n\t<name>\n..." for the subcommands of `root` close to `word`, or "".
std::string suggestionsFor(const Command& root, const std::string& word);

}  // namespace cli
