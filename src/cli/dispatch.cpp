// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/edit_distance.hpp"
#include "base/quote.hpp"
#include "cli/command.hpp"
#include "cli/completion.hpp"
#include "cli/desktop_check.hpp"
#include "cli/dispatch.hpp"

namespace cli {

// The commands that the layer adds to a root with subcommands, owned by that root.
struct Command::LayerCommands {
  // These are help, completion with one subcommand per shell, the storage for each shell's
  // --no-descriptions flag, and the hidden request command. The root holds them through layer_, so
  // they live as long as the root.
  Command help;
  Command completion;
  Command shells[4];
  bool noDescriptions[4] = {};
  Command request;
};

// Both are defined here, where LayerCommands is complete, because the unique_ptr in layer_ needs
// the complete type to destroy it.
Command::Command() = default;
Command::~Command() = default;

namespace {

// Index i here matches shells[i] and noDescriptions[i].
constexpr Shell kShells[4] = {Shell::Bash, Shell::Zsh, Shell::Fish, Shell::PowerShell};

// Only A–Z change; every other byte, including non-ASCII ones, is left as it is.
std::string asciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The help words are resolved like a command line from the root. An unknown first word prints the
// topics and the root's usage to the error output but still succeeds. Otherwise, the layer flags
// are added first so the help text lists them.
base::Status runHelp(Command& self, const std::vector<std::string>& args) {
  Command& root = self.root();
  FoundCommand found = findCommand(root, args);
  if (found.unknownWord) {
    std::string topics;
    for (const std::string& word : args) {
      if (!topics.empty())
        topics += ' ';
      topics += base::backQuote(word);
    }
    self.err().write("Unknown help topic [" + topics + "]\n" + root.usageText());
    return base::Status::success();
  }
  found.command->addLayerFlags();
  self.out().write(found.command->helpText());
  return base::Status::success();
}

// The last word is the one under the cursor, with one leading "+" removed, so "+" alone means an
// empty word. With no words at all, both the preceding words and the partial word are empty.
base::Status runCompletionRequest(Command& self, const std::vector<std::string>& args) {
  std::vector<std::string> before = args;
  std::string partial;
  if (!before.empty()) {
    partial = before.back();
    before.pop_back();
    if (!partial.empty() && partial[0] == '+')
      partial.erase(0, 1);
  }
  self.out().write(renderCompletions(complete(self.root(), before, partial)));
  return base::Status::success();
}

// In fmt's syntax, {0} is the program's name and "{{" writes a literal brace. The return after the
// switch covers values outside the enum.
std::string shellLongDescription(Shell shell, const std::string& program) {
  switch (shell) {
    case Shell::Bash:
      return fmt::format(
          "Generate the autocompletion script for bash.\n\n"
          "It needs bash 4.1 or later. To load completions in the current shell:\n\n"
          "\tsource <({0} completion bash)\n\n"
          "To load them in every new shell, put that line in ~/.bashrc, or save the script\n"
          "where bash-completion finds it:\n\n"
          "\t{0} completion bash > ~/.local/share/bash-completion/completions/{0}\n",
          program);
    case Shell::Zsh:
      return fmt::format(
          "Generate the autocompletion script for zsh.\n\n"
          "Completion must be enabled (autoload -U compinit; compinit in ~/.zshrc).\n"
          "To load completions in the current shell:\n\n"
          "\tsource <({0} completion zsh)\n\n"
          "To load them in every new shell, save the script as _{0} in a directory of $fpath:\n\n"
          "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n",
          program);
    case Shell::Fish:
      return fmt::format(
          "Generate the autocompletion script for fish.\n\n"
          "To load completions in the current shell:\n\n"
          "\t{0} completion fish | source\n\n"
          "To load them in every new shell:\n\n"
          "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n",
          program);
    case Shell::PowerShell:
      return fmt::format(
          "Generate the autocompletion script for powershell.\n\n"
          "To load completions in the current shell:\n\n"
          "\t{0} completion powershell | Out-String | Invoke-Expression\n\n"
          "To load them in every new shell, add that line to your PowerShell profile.\n",
          program);
  }
  return {};
}

}  // namespace

// Only a root with subcommands gets the layer, and only once, because a second call finds layer_
// set.
void Command::attachLayerCommands() {
  if (children_.empty() || layer_)
    return;
  Command& root = *this;
  layer_ = std::make_unique<LayerCommands>();
  LayerCommands& layer = *layer_;
  std::string program = name();

  layer.help.use = "help [command]";
  layer.help.shortDescription = "Help about any command";
  layer.help.longDescription =
      "Help provides help for any command in the application.\nSimply type " + program +
      " help [path to command] for full details.";
  layer.help.argumentCompletion = ArgumentCompletion::Commands;
  layer.help.run = runHelp;

  layer.completion.use = "completion";
  layer.completion.shortDescription = "Generate the autocompletion script for the specified shell";
  layer.completion.longDescription = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\n"
      "The help of each shell's subcommand tells how to load the script.",
      program);
  for (size_t i = 0; i < 4; ++i) {
    Shell shell = kShells[i];
    Command& command = layer.shells[i];
    command.use = std::string(shellName(shell));
    command.shortDescription =
        fmt::format("Generate the autocompletion script for {}", shellName(shell));
    command.longDescription = shellLongDescription(shell, program);
    // A maximum of 0 makes dispatch reject any positional word given to a shell subcommand.
    command.maxArgs = 0;
    command.argumentCompletion = ArgumentCompletion::None;
    // The flag writes noDescriptions[i], and the handler below reads that same bool by reference
    // after parseFlags has set it.
    command.addBoolFlag(layer.noDescriptions[i], "no-descriptions", 0, false,
                        "disable completion descriptions");
    bool& noDescriptions = layer.noDescriptions[i];
    command.run = [shell, &noDescriptions](Command& self, const std::vector<std::string>&) {
      // The name is read from the root when the handler runs, not when the layer is built.
      self.out().write(completionScript(shell, self.root().name(), !noDescriptions));
      return base::Status::success();
    };
    layer.completion.addCommand(command);
  }

  layer.request.use = std::string(kCompletionRequestCommand);
  layer.request.shortDescription = "Reply to a completion script's request for candidates";
  // Hidden commands are skipped by suggestionsFor and are missing from the root's completion
  // candidates.
  layer.request.hidden = true;
  layer.request.argumentCompletion = ArgumentCompletion::None;
  layer.request.run = runCompletionRequest;

  // The layer's commands are added after the program's own.
  root.addCommand(layer.help);
  root.addCommand(layer.completion);
  root.addCommand(layer.request);
}

namespace {

// Restores the root's outputs when a run ends, so the tree can be run again.
class OutputScope {
 public:
  // The constructor binds to the root's output pointers, saves their old values and installs the
  // new ones. The destructor restores them on every return path of dispatch.
  OutputScope(base::Output*& out, base::Output*& err, base::Output& newOut, base::Output& newErr)
      : out_(out), err_(err), oldOut_(out), oldErr_(err) {
    out = &newOut;
    err = &newErr;
  }
  ~OutputScope() {
    out_ = oldOut_;
    err_ = oldErr_;
  }
  OutputScope(const OutputScope&) = delete;
  OutputScope& operator=(const OutputScope&) = delete;

 private:
  base::Output*& out_;
  base::Output*& err_;
  base::Output* oldOut_;
  base::Output* oldErr_;
};

}  // namespace

// This returns the index of the first word that is neither a flag nor a flag's value; "--" ends
// the search with none. For {"-x", "check"} at a root without -x, the unknown flag takes "check"
// as its value, so there is none. A word with "=" or bundled short flags such as "-qw" never takes
// the next word here.
std::optional<size_t> firstCommandWord(const Command& command,
                                       const std::vector<std::string>& args) {
  // Whether a flag word takes the next word as its value: yes unless it names a bool flag that
  // the program gave this command (the layer's --help is not given yet at this point), or one
  // whose value is optional.
  auto takesValue = [](const Flag* flag) {
    return flag == nullptr || flag->fromLayer || (flag->type != FlagType::Bool && !flag->bareValue);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--")
      return std::nullopt;
    if (word.rfind("--", 0) == 0 && word.find('=') == std::string::npos) {
      if (takesValue(command.findFlag(std::string_view(word).substr(2))))
        ++i;
      continue;
    }
    if (word.size() == 2 && word[0] == '-') {
      if (takesValue(command.findShortFlag(word[1])))
        ++i;
      continue;
    }
    if (!word.empty() && word[0] == '-')
      continue;
    return i;
  }
  return std::nullopt;
}

// The search descends while the current command has subcommands. Each matched name is erased from
// args, so the result holds only flags and positionals. An unmatched word is recorded only at the
// root and only when the root sets no maxArgs. Otherwise it stays as a positional.
FoundCommand findCommand(Command& start, const std::vector<std::string>& args) {
  FoundCommand found{&start, args, std::nullopt};
  while (!found.command->commands().empty()) {
    std::optional<size_t> index = firstCommandWord(*found.command, found.args);
    if (!index)
      break;
    const std::string& word = found.args[*index];
    Command* next = nullptr;
    for (Command* child : found.command->commands()) {
      if (child->name() == word) {
        next = child;
        break;
      }
    }
    if (next == nullptr) {
      if (found.command->parent() == nullptr && !found.command->maxArgs)
        found.unknownWord = word;
      break;
    }
    found.args.erase(found.args.begin() + static_cast<ptrdiff_t>(*index));
    found.command = next;
  }
  return found;
}

// Matching ignores ASCII case. A name is suggested when it is within edit distance 2 or starts
// with what was typed. For example, "shw" against "show" has gap 1 and distance 1. An empty word
// matches every name by prefix.
std::string suggestionsFor(const Command& root, const std::string& word) {
  std::string typed = asciiLower(word);
  std::string names;
  for (const Command* child : root.commands()) {
    std::string name = child->name();
    if (child->hidden || name == "help")
      continue;
    std::string candidate = asciiLower(name);
    // The distance is at least the difference in length, so long words skip the full count.
    size_t gap = typed.size() > candidate.size() ? typed.size() - candidate.size()
                                                 : candidate.size() - typed.size();
    bool close = gap <= 2 && base::editDistanceBytes(typed, candidate) <= 2;
    if (close || candidate.rfind(typed, 0) == 0)
      names += "\t" + name + "\n";
  }
  if (names.empty())
    return {};
  return "\n\nDid you mean this?\n" + names;
}

base::Status dispatch(Command& root, const std::vector<std::string>& args, base::Output& out,
                      base::Output& err) {
  // This check runs before the outputs are set up. exit ends the process, so dispatch never
  // returns in this case.
  if (startedFromDesktop()) {
    // A window opened by the desktop shell closes at once; leave time to read why.
    err.write("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::exit(1);
  }

  OutputScope scope(root.out_, root.err_, out, err);
  // Attaching is idempotent, so running the same tree again adds nothing twice.
  root.attachLayerCommands();

  FoundCommand found = findCommand(root, args);
  if (found.unknownWord) {
    std::string message =
        fmt::format("unknown command {} for {}{}", base::quote(*found.unknownWord),
                    base::quote(root.commandPath()), suggestionsFor(root, *found.unknownWord));
    err.write("Error: " + message + "\n" +
              fmt::format("Run '{} --help' for usage.\n", root.commandPath()));
    return base::Error(message);
  }

  Command& command = *found.command;
  // Every error after resolution goes through here. It writes the error with the found command's
  // usage after it, then returns the same error.
  auto fail = [&](const base::Error& error) -> base::Status {
    // Appended rather than joined with +: GCC 12 at -O3 warns falsely about the latter.
    std::string usage = "\n";
    usage.append(command.usageText()).append("\n");
    err.write(error.pieces("Error: ", usage));
    return error;
  };

  // A command with a definition error fails before any of its words are parsed.
  if (command.definitionError_)
    return fail(*command.definitionError_);

  // The completion request reads its words raw: they are the user's half-typed command line.
  if (root.layer_ && &command == &root.layer_->request)
    return command.run(command, found.args);

  // The layer flags are added before parsing so --help and --version are recognized. The request
  // command above skips this, so --help among its words is just a word.
  command.addLayerFlags();
  auto positional = command.parseFlags(found.args);
  if (!positional)
    return fail(positional.error());
  // Help wins over the version when both are asked for.
  if (command.versionRequested() && !command.helpRequested()) {
    out.write(command.versionText());
    return base::Status::success();
  }
  // A command without a handler, such as "completion" alone, prints its help.
  if (command.helpRequested() || !command.run) {
    out.write(command.helpText());
    return base::Status::success();
  }
  // This check comes after the help check, so --help with extra words still prints help.
  if (command.maxArgs && positional->size() > *command.maxArgs)
    return fail(base::Error(fmt::format("accepts at most {} arg(s), received {}", *command.maxArgs,
                                        positional->size())));
  base::Status status = command.run(command, *positional);
  if (!status)
    return fail(status.error());
  return status;
}

// This is the same as the full overload, but it writes to the process's standard output and
// standard error.
base::Status dispatch(Command& root, const std::vector<std::string>& args) {
  return dispatch(root, args, base::standardOutput(), base::standardError());
}

}  // namespace cli
