// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/output.hpp"

namespace cli {

/// The kind of value a flag takes.
enum class FlagType { Bool, Int, String };

/// What the shell completes for a command's positional arguments.
enum class ArgumentCompletion {
  Files,     // file and directory names
  None,      // nothing
  Commands,  // names of the commands below the path that the arguments so far spell
};

/// One flag of a command, bound to a caller-owned variable.
struct Flag {
  std::string longName;
  /// 0 = no short form.
  char shortName = 0;
  FlagType type = FlagType::Bool;
  /// The default as help shows it ("30", "true", "\"text\"").
  std::string defaultText;
  /// Help shows " (default ...)" only when this is false.
  bool defaultIsZero = true;
  std::string help;
  std::variant<bool*, int64_t*, std::string*> target;
  /// The layer's --help, not one of the program's flags.
  bool fromLayer = false;
  /// Set on a string flag whose value is optional: what it takes when given alone ("--name");
  /// a value is then given only as "--name=value", never as the next word.
  std::optional<std::string> bareValue;
  /// True once the last parse gave the flag a value from the command line.
  bool changed = false;

  /// "-s, --long", or "--long" without a short form, as flag errors name the flag.
  std::string displayName() const;
  /// Reads `value` into the bound variable; the reader's message on failure.
  base::Status set(std::string_view value);
};

/// One node of a command tree: a use line, descriptions, flags, subcommands and a run handler.
/// Neither copied nor moved, as the tree points at its nodes.
class Command {
 public:
  Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  /// "push [file]": the name up to the first blank, then a hint of the arguments.
  std::string use;
  /// One line, shown in the parent's list of commands.
  std::string shortDescription;
  /// Shown at the head of the command's help.
  std::string longDescription;
  /// Left out of help, suggestions and completion, but still run when named.
  bool hidden = false;
  /// When set, the command gets the layer's bool `--version` (short form `-v` unless taken),
  /// which prints versionText().
  std::string version;
  /// Positional rule "at most N"; unset = no rule.
  std::optional<size_t> maxArgs;
  /// What completion offers for the positional arguments.
  ArgumentCompletion argumentCompletion = ArgumentCompletion::Files;
  /// Run handler; unset for a command that only groups others.
  std::function<base::Status(Command& command, const std::vector<std::string>& args)> run;

  /// Attaches `child` (not owned; it must outlive the run) after the ones already attached.
  void addCommand(Command& child);
  /// Flags bound to caller-owned variables, which are set to the default now; shortName 0 = none.
  Flag& addBoolFlag(bool& target, std::string longName, char shortName, bool defaultValue,
                    std::string help);
  Flag& addIntFlag(int64_t& target, std::string longName, char shortName, int64_t defaultValue,
                   std::string help);
  Flag& addStringFlag(std::string& target, std::string longName, char shortName,
                      std::string defaultValue, std::string help);
  /// A string flag whose value is optional: unset it leaves `target` empty, "--name" alone sets
  /// `bareValue`, "--name=value" sets the value; help shows it as "--name[=string]".
  Flag& addOptionalValueFlag(std::string& target, std::string longName, char shortName,
                             std::string bareValue, std::string help);

  /// The use line up to the first blank.
  std::string name() const;
  /// Names from the root down, joined by blanks.
  std::string commandPath() const;
  /// Long description (or else the short one) without trailing white space, a blank line, and
  /// the usage block.
  std::string helpText() const;
  /// The usage block, ending in a line break.
  std::string usageText() const;
  /// "<name> version <version>" and a line break.
  std::string versionText() const;

  /// The command this one is attached to, or nullptr for a root.
  Command* parent() const { return parent_; }
  /// The top of the tree this command is in.
  Command& root();
  /// Attached subcommands, in the order of attachment.
  const std::vector<Command*>& commands() const { return children_; }
  /// Flags in the order of definition (the layer's --help among them once given).
  std::vector<const Flag*> flags() const;
  /// The flag with this long name, or nullptr.
  Flag* findFlag(std::string_view longName) const;
  /// The flag with this short name, or nullptr.
  Flag* findShortFlag(char shortName) const;

  /// Where the current run writes help and reports (standard output outside a run).
  base::Output& out() const;
  /// Where the current run writes failure reports (standard error outside a run).
  base::Output& err() const;

  /// On a root with subcommands, adds the layer's help, completion and (hidden) completion
  /// request commands after the program's, once; dispatch() does this first.
  void attachLayerCommands();
  /// Gives the command the layer's bool `--help` ("help for <name>"), short form `-h` unless
  /// taken, and with a version `--version` ("version for <name>"), `-v` unless taken; a flag the
  /// command has already is left as it is.
  void addLayerFlags();
  /// Parses `args` onto this command's flags; the positional arguments, or the flag error.
  base::Result<std::vector<std::string>> parseFlags(const std::vector<std::string>& args);
  /// True when the last parse set the layer's help flag.
  bool helpRequested() const { return helpRequested_; }
  /// True when the last parse set the layer's version flag.
  bool versionRequested() const { return versionRequested_; }

 private:
  friend base::Status dispatch(Command&, const std::vector<std::string>&, base::Output&,
                               base::Output&);
  struct LayerCommands;

  Flag& addFlag(std::unique_ptr<Flag> flag);

  Command* parent_ = nullptr;
  std::vector<Command*> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::optional<base::Error> definitionError_;  // a flag defined twice
  bool helpRequested_ = false;
  bool versionRequested_ = false;
  base::Output* out_ = nullptr;  // set on the root while a run goes on
  base::Output* err_ = nullptr;
  std::unique_ptr<LayerCommands> layer_;  // help, completion, the completion request; on a root
};

}  // namespace cli
