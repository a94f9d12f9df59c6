// SPDX-License-Identifier: Apache-2.0
#include "cli/completion.hpp"

#include <algorithm>

#include "cli/command.hpp"
#include "cli/dispatch.hpp"

namespace cli {
namespace {

std::string firstLine(std::string_view text) {
  std::string line(text.substr(0, text.find('\n')));
  // Tabs and carriage returns become blanks, because renderCompletions separates value from
  // description with a tab and gives each candidate one line.
  std::replace(line.begin(), line.end(), '\t', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  return line;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps at the end of the text, so a longer prefix simply compares unequal, and an empty
  // prefix matches everything.
  return text.substr(0, prefix.size()) == prefix;
}

void addCandidate(Completions& completions, std::string value, std::string_view description) {
  // A line break would split the reply's line; such a value cannot be offered.
  if (value.find_first_of("\n\r\t") != std::string::npos)
    return;
  completions.candidates.push_back({std::move(value), firstLine(description)});
}

Completions subcommandNames(const Command& command, std::string_view partial) {
  std::vector<const Command*> children;
  for (const Command* child : command.commands())
    if (!child->hidden && startsWith(child->name(), partial))
      children.push_back(child);
  std::stable_sort(children.begin(), children.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  Completions completions;
  completions.mode = CompletionMode::Words;
  for (const Command* child : children)
    addCandidate(completions, child->name(), child->shortDescription);
  return completions;
}

Completions flagNames(const Command& command, std::string_view partial) {
  Completions completions;
  if (partial.find('=') != std::string_view::npos)
    return completions;  // a value glued to its flag; nothing sensible to offer
  std::vector<const Flag*> flags = command.flags();
  std::stable_sort(flags.begin(), flags.end(),
                   [](const Flag* a, const Flag* b) { return a->longName < b->longName; });
  completions.mode = CompletionMode::Words;
  for (const Flag* flag : flags) {
    std::string longForm = "--" + flag->longName;
    if (startsWith(longForm, partial))
      addCandidate(completions, longForm, flag->help);
  }
  // Short forms are offered only for a lone "-". That word also matches every long form, since
  // they all start with "-".
  if (partial == "-") {
    for (const Flag* flag : flags)
      if (flag->shortName != 0)
        addCandidate(completions, std::string{'-', flag->shortName}, flag->help);
  }
  return completions;
}

// What the words after a command's name leave open: its positional arguments so far, and the
// flag still waiting for its value, if any. Unknown flags are passed over.
struct ArgumentState {
  std::vector<std::string> positional;
  const Flag* pendingFlag = nullptr;
  bool flagsEnded = false;
};

ArgumentState readArguments(const Command& command, const std::vector<std::string>& args) {
  ArgumentState state;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    bool last = i + 1 == args.size();
    // After "--", every word counts as positional.
    if (state.flagsEnded || word.size() < 2 || word[0] != '-') {
      state.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      state.flagsEnded = true;
      continue;
    }
    if (word[1] == '-') {
      // "--name=value" carries its value, so no later word is consumed.
      if (word.find('=') != std::string::npos)
        continue;
      const Flag* flag = command.findFlag(std::string_view(word).substr(2));
      // A flag whose value is optional never takes the next word as its value.
      if (flag != nullptr && flag->type != FlagType::Bool && !flag->bareValue) {
        // A value-taking flag in last place means the word being completed is its value.
        if (last)
          state.pendingFlag = flag;
        else
          ++i;
      }
      continue;
    }
    // Follows parseFlags through a shorthand run: bools and optional-value flags continue it, and
    // the first value-taking flag ends it, taking the glued rest or the next word.
    for (size_t at = 1; at < word.size(); ++at) {
      const Flag* flag = command.findShortFlag(word[at]);
      if (flag == nullptr)
        break;
      bool moreInWord = at + 1 < word.size();
      if (moreInWord && word[at + 1] == '=')
        break;
      if (flag->type == FlagType::Bool || flag->bareValue)
        continue;
      if (!moreInWord) {
        if (last)
          state.pendingFlag = flag;
        else
          ++i;
      }
      break;
    }
  }
  return state;
}

}  // namespace

std::string_view shellName(Shell shell) {
  switch (shell) {
    case Shell::Bash:
      return "bash";
    case Shell::Zsh:
      return "zsh";
    case Shell::Fish:
      return "fish";
    case Shell::PowerShell:
      return "powershell";
  }
  // Reached only with a value outside the enumerators.
  return {};
}

Completions complete(Command& root, const std::vector<std::string>& before,
                     std::string_view partial) {
  // Attaching the layer's commands first lets completion walk the same tree that dispatch would.
  root.attachLayerCommands();
  FoundCommand found = findCommand(root, before);
  // A word that names no command ends completion with nothing to offer.
  if (found.unknownWord)
    return {};
  Command& command = *found.command;
  command.addLayerFlags();
  ArgumentState state = readArguments(command, found.args);

  if (state.pendingFlag != nullptr) {
    Completions completions;
    // A pending string flag gets file names and an int gets nothing. A bool is never pending,
    // since readArguments never holds one.
    completions.mode =
        state.pendingFlag->type == FlagType::String ? CompletionMode::Files : CompletionMode::None;
    return completions;
  }
  // A word starting with "-" gets flag names, unless "--" has ended the flags.
  if (!state.flagsEnded && startsWith(partial, "-"))
    return flagNames(command, partial);
  if (!command.commands().empty() && state.positional.empty()) {
    // Only where dispatch would read the word as a command name, not as a flag's value.
    std::vector<std::string> words = found.args;
    words.emplace_back(partial);
    std::optional<size_t> index = firstCommandWord(command, words);
    // Subcommands are offered only when the first command word among the arguments plus `partial`
    // is `partial` itself. That rules out the case where an earlier flag would take it as its
    // value.
    if (!index || *index + 1 != words.size())
      return {};
    return subcommandNames(command, partial);
  }

  switch (command.argumentCompletion) {
    case ArgumentCompletion::Commands: {
      FoundCommand target = findCommand(root, state.positional);
      if (target.unknownWord || target.command->commands().empty())
        return {};
      return subcommandNames(*target.command, partial);
    }
    case ArgumentCompletion::Files:
      // Files are offered only for a command that runs and still has room under maxArgs: with
      // maxArgs 1 and one positional given, nothing is offered.
      if (command.run && (!command.maxArgs || state.positional.size() < *command.maxArgs))
        return {{}, CompletionMode::Files};
      return {};
    case ArgumentCompletion::None:
      return {};
  }
  return {};
}

std::string renderCompletions(const Completions& completions) {
  std::string reply;
  // Each candidate is one line, "value\tdescription" or just the value, and a mode line such as
  // ":words" ends the reply.
  for (const Candidate& candidate : completions.candidates) {
    reply += candidate.value;
    if (!candidate.description.empty())
      reply += "\t" + candidate.description;
    reply += "\n";
  }
  switch (completions.mode) {
    case CompletionMode::Words:
      return reply + ":words\n";
    case CompletionMode::Files:
      return reply + ":files\n";
    case CompletionMode::None:
      return reply + ":none\n";
  }
  return reply;
}

}  // namespace cli
