// SPDX-License-Identifier: Apache-2.0
#include "cli/command.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/quote.hpp"
#include "cli/value_reader.hpp"

namespace cli {
namespace {

std::string trimTrailingSpace(std::string text) {
  size_t end = text.find_last_not_of(" \t\r\n\v\f");
  // find_last_not_of gives npos for all-blank text, which erases everything. For "ab \n", end is 1
  // and the text is cut to "ab".
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

// Width in columns of a name, counting each UTF-8 sequence once.
size_t displayWidth(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes of "é"
  // count as one column.
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(),
      [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first character of `text` (one byte when it is not valid UTF-8) in single quotes, with
// the same escapes as base::quote.
std::string quoteFirstCharacter(std::string_view text) {
  // `text` must not be empty. The only callers pass the non-empty rest of a short-flag run.
  auto lead = static_cast<unsigned char>(text[0]);
  // The sequence length comes from the lead byte: 0xxxxxxx gives 1, 11110xxx gives 4, 1110xxxx
  // gives 3, 110xxxxx gives 2, and a stray continuation byte gives 1. A sequence cut short by the
  // end of the text falls back to one byte.
  size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > text.size())
    length = 1;
  std::string quoted = base::quote(text.substr(0, length));
  // When quote renders the multi-byte sequence starting with a \x escape, only its first byte is
  // quoted and shown.
  if (length > 1 && quoted.rfind("\"\\x", 0) == 0)
    quoted = base::quote(text.substr(0, 1));
  // Strips the surrounding double quotes that quote added.
  std::string inner = quoted.substr(1, quoted.size() - 2);
  std::string out = "'";
  for (size_t i = 0; i < inner.size(); ++i) {
    // Adapts the escapes to single quotes. An escaped double quote becomes a bare one, any other
    // two-character escape is copied whole so its backslash is not read again, and a bare single
    // quote gets a backslash.
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
      out += '"';
      ++i;
    } else if (inner[i] == '\\' && i + 1 < inner.size()) {
      out += inner[i];
      out += inner[++i];
    } else if (inner[i] == '\'') {
      out += "\\'";
    } else {
      out += inner[i];
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string Flag::displayName() const {
  if (shortName != 0)
    return fmt::format("-{}, --{}", shortName, longName);
  return "--" + longName;
}

base::Status Flag::set(std::string_view value) {
  // The variant's alternative picks the reader. String targets take the text as given and cannot
  // fail.
  if (auto* boolTarget = std::get_if<bool*>(&target)) {
    auto parsed = parseBool(value);
    if (!parsed)
      return parsed.error();
    **boolTarget = *parsed;
  } else if (auto* intTarget = std::get_if<int64_t*>(&target)) {
    auto parsed = parseInt(value);
    if (!parsed)
      return parsed.error();
    **intTarget = *parsed;
  } else {
    *std::get<std::string*>(target) = std::string(value);
  }
  return base::Status::success();
}

void Command::addCommand(Command& child) {
  child.parent_ = this;
  children_.push_back(&child);
}

Flag& Command::addFlag(std::unique_ptr<Flag> flag) {
  // Only the first definition error is kept. The flag is stored either way, so the returned
  // reference stays valid.
  if (!definitionError_) {
    if (flag->longName.empty()) {
      definitionError_ = base::Error(fmt::format("flag without a name in {}", commandPath()));
    } else if (findFlag(flag->longName) != nullptr) {
      definitionError_ = base::Error(
          fmt::format("flag --{} defined twice in {}", flag->longName, base::quote(commandPath())));
    } else if (flag->shortName != 0 && findShortFlag(flag->shortName) != nullptr) {
      definitionError_ = base::Error(fmt::format(
          "shorthand -{} of --{} already used by --{} in {}", flag->shortName, flag->longName,
          findShortFlag(flag->shortName)->longName, base::quote(commandPath())));
    }
  }
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& Command::addBoolFlag(bool& target, std::string longName, char shortName, bool defaultValue,
                           std::string help) {
  // The variable takes its default when the flag is defined, so a parse that never names the flag
  // leaves the default in place.
  target = defaultValue;
  auto flag = std::make_unique<Flag>();
  flag->longName = std::move(longName);
  flag->shortName = shortName;
  flag->type = FlagType::Bool;
  flag->defaultText = defaultValue ? "true" : "false";
  flag->defaultIsZero = !defaultValue;
  flag->help = std::move(help);
  flag->target = &target;
  return addFlag(std::move(flag));
}

Flag& Command::addIntFlag(int64_t& target, std::string longName, char shortName,
                          int64_t defaultValue, std::string help) {
  target = defaultValue;
  auto flag = std::make_unique<Flag>();
  flag->longName = std::move(longName);
  flag->shortName = shortName;
  flag->type = FlagType::Int;
  flag->defaultText = std::to_string(defaultValue);
  flag->defaultIsZero = defaultValue == 0;
  flag->help = std::move(help);
  flag->target = &target;
  return addFlag(std::move(flag));
}

Flag& Command::addStringFlag(std::string& target, std::string longName, char shortName,
                             std::string defaultValue, std::string help) {
  auto flag = std::make_unique<Flag>();
  flag->longName = std::move(longName);
  flag->shortName = shortName;
  flag->type = FlagType::String;
  flag->defaultText = base::quote(defaultValue);
  flag->defaultIsZero = defaultValue.empty();
  flag->help = std::move(help);
  flag->target = &target;
  target = std::move(defaultValue);
  return addFlag(std::move(flag));
}

Flag& Command::addOptionalValueFlag(std::string& target, std::string longName, char shortName,
                                    std::string bareValue, std::string help) {
  // The default is "", so defaultIsZero is true and help shows no default for this flag.
  Flag& flag = addStringFlag(target, std::move(longName), shortName, "", std::move(help));
  flag.bareValue = std::move(bareValue);
  return flag;
}

std::string Command::name() const {
  // Without a blank, find gives npos and the whole use line is the name.
  return use.substr(0, use.find(' '));
}

std::string Command::commandPath() const {
  if (parent_ == nullptr)
    return name();
  // Recurses up the tree: a root "app", a child "remote" and a grandchild with use "add <url>"
  // give "app remote add".
  return parent_->commandPath() + " " + name();
}

Command& Command::root() {
  Command* top = this;
  while (top->parent_ != nullptr)
    top = top->parent_;
  return *top;
}

std::vector<const Flag*> Command::flags() const {
  std::vector<const Flag*> out;
  out.reserve(flags_.size());
  for (const auto& flag : flags_)
    out.push_back(flag.get());
  return out;
}

Flag* Command::findFlag(std::string_view longName) const {
  for (const auto& flag : flags_)
    if (flag->longName == longName)
      return flag.get();
  return nullptr;
}

Flag* Command::findShortFlag(char shortName) const {
  if (shortName == 0)
    return nullptr;
  for (const auto& flag : flags_)
    if (flag->shortName == shortName)
      return flag.get();
  return nullptr;
}

base::Output& Command::out() const {
  const Command* top = this;
  while (top->parent_ != nullptr)
    top = top->parent_;
  // Only the root's out_ counts, so one setting on the root redirects every command in the tree.
  return top->out_ != nullptr ? *top->out_ : base::standardOutput();
}

base::Output& Command::err() const {
  const Command* top = this;
  while (top->parent_ != nullptr)
    top = top->parent_;
  return top->err_ != nullptr ? *top->err_ : base::standardError();
}

void Command::addLayerFlags() {
  auto add = [this](bool& target, const char* longName, char shortName, const char* purpose) {
    // A flag the program already defined under this name is kept as it is. A taken shorthand is
    // dropped to 0 rather than tripping addFlag's duplicate check.
    if (findFlag(longName) != nullptr)
      return;
    if (findShortFlag(shortName) != nullptr)
      shortName = 0;
    // The help text is built from the purpose and the name, such as "help for push".
    addBoolFlag(target, longName, shortName, false, purpose + name()).fromLayer = true;
  };
  add(helpRequested_, "help", 'h', "help for ");
  if (!version.empty())
    add(versionRequested_, "version", 'v', "version for ");
}

base::Result<std::vector<std::string>> Command::parseFlags(const std::vector<std::string>& args) {
  // The layer's help and version flags are bound to these members, so they are cleared before each
  // parse, just as `changed` is below.
  helpRequested_ = false;
  versionRequested_ = false;

  std::vector<std::string> positional;
  for (auto& flag : flags_)
    flag->changed = false;
  auto setValue = [](Flag& flag, std::string_view value) -> base::Status {
    flag.changed = true;
    base::Status status = flag.set(value);
    if (!status)
      return base::Error(fmt::format("invalid argument {} for {} flag: {}", base::quote(value),
                                     base::quote(flag.displayName()), status.error().message()));
    return status;
  };

  for (size_t next = 0; next < args.size();) {
    const std::string& word = args[next++];
    // A lone "-" and any word not starting with a dash are positional.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word[1] == '-') {
      // A bare "--" ends flag parsing: every later word, even "-x", is positional.
      if (word.size() == 2) {
        positional.insert(positional.end(), args.begin() + static_cast<ptrdiff_t>(next),
                          args.end());
        break;
      }
      std::string_view body = std::string_view(word).substr(2);
      // Rejects forms such as "---x" and "--=x".
      if (body[0] == '-' || body[0] == '=')
        return base::Error("bad flag syntax: " + word);
      size_t equals = body.find('=');
      std::string_view flagName = body.substr(0, equals);
      Flag* flag = findFlag(flagName);
      if (flag == nullptr)
        return base::Error(fmt::format("unknown flag: --{}", flagName));
      std::string_view value;
      // The value comes, in this order, from "=value", then "true" for a bool, then bareValue, and
      // only then from the next word. So "--verbose false" on a bool leaves "false" positional,
      // and an optional-value flag never takes the next word.
      if (equals != std::string_view::npos)
        value = body.substr(equals + 1);
      else if (flag->type == FlagType::Bool)
        value = "true";
      else if (flag->bareValue)
        value = *flag->bareValue;
      else if (next < args.size())
        value = args[next++];
      else
        return base::Error("flag needs an argument: " + word);
      if (base::Status status = setValue(*flag, value); !status)
        return status.error();
      continue;
    }

    // One dash: a run of short flags, the last of which may carry a value.
    std::string_view letters = std::string_view(word).substr(1);
    // Walks a run such as "-vn5": with -v a bool and -n an int, v gets "true", the rest is "n5",
    // and n takes the glued "5". "-n=5" also gives "5".
    while (!letters.empty()) {
      Flag* flag = findShortFlag(letters[0]);
      if (flag == nullptr)
        return base::Error(fmt::format("unknown shorthand flag: {} in -{}",
                                       quoteFirstCharacter(letters), letters));
      std::string_view value;
      std::string_view rest = letters.substr(1);
      // An "=" ends the run: everything after it is the value.
      if (!rest.empty() && rest[0] == '=') {
        value = rest.substr(1);
        rest = {};
      } else if (flag->type == FlagType::Bool) {
        value = "true";
      } else if (flag->bareValue) {
        value = *flag->bareValue;
      } else if (!rest.empty()) {
        // A value-taking flag consumes the rest of the word, so no later letter is read as a flag.
        value = rest;
        rest = {};
      } else if (next < args.size()) {
        value = args[next++];
      } else {
        return base::Error(fmt::format("flag needs an argument: {} in -{}",
                                       quoteFirstCharacter(letters), letters));
      }
      if (base::Status status = setValue(*flag, value); !status)
        return status.error();
      letters = rest;
    }
  }
  return positional;
}

std::string Command::helpText() const {
  // The long description wins when set.
  std::string description =
      trimTrailingSpace(longDescription.empty() ? shortDescription : longDescription);
  std::string text;
  if (!description.empty())
    text = description + "\n\n";
  // A command with neither a run handler nor subcommands shows only its description.
  if (run || !children_.empty())
    text += usageText();
  return text;
}

std::string Command::versionText() const {
  return name() + " version " + version + "\n";
}

std::string Command::usageText() const {
  std::string text = "Usage:";
  if (run) {
    // A subcommand's use line is prefixed with its parent's path, so "push [file]" under "app"
    // becomes "app push [file]".
    std::string useLine = parent_ == nullptr ? use : parent_->commandPath() + " " + use;
    // "[flags]" is appended unless the use line already mentions it.
    if (!flags_.empty() && useLine.find("[flags]") == std::string::npos)
      useLine += " [flags]";
    text += "\n  " + useLine;
  }
  if (!children_.empty())
    text += "\n  " + commandPath() + " [command]";

  std::vector<const Command*> visible;
  // The width starts at 11 and grows with every child, hidden ones included, so hidden names still
  // widen the column.
  size_t nameWidth = 11;
  for (const Command* child : children_) {
    nameWidth = std::max(nameWidth, displayWidth(child->name()));
    if (!child->hidden)
      visible.push_back(child);
  }
  // A stable sort keeps attachment order among equal names.
  std::stable_sort(visible.begin(), visible.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  if (!visible.empty()) {
    text += "\n\nAvailable Commands:";
    for (const Command* child : visible) {
      std::string childName = child->name();
      // Pads each name to nameWidth, then adds one blank. With width 11, "push" gets 7 blanks plus
      // 1.
      text += "\n  " + childName + std::string(nameWidth - displayWidth(childName), ' ') + " " +
              child->shortDescription;
    }
  }

  if (!flags_.empty()) {
    std::vector<const Flag*> sorted = flags();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Flag* a, const Flag* b) { return a->longName < b->longName; });
    std::vector<std::string> forms;
    size_t formWidth = 0;
    for (const Flag* flag : sorted) {
      // Without a short form, six blanks take the place of "  -x, " so the long names line up.
      std::string form = flag->shortName != 0
                             ? fmt::format("  -{}, --{}", flag->shortName, flag->longName)
                             : fmt::format("      --{}", flag->longName);
      // Bool flags show no value type. An optional-value flag shows "[=string]" glued to its name.
      if (flag->type == FlagType::Int)
        form += " int";
      else if (flag->bareValue)
        form += "[=string]";
      else if (flag->type == FlagType::String)
        form += " string";
      formWidth = std::max(formWidth, displayWidth(form));
      forms.push_back(std::move(form));
    }
    // The help column starts three blanks past the widest form.
    size_t column = formWidth + 3;
    std::string section;
    for (size_t i = 0; i < sorted.size(); ++i) {
      const Flag& flag = *sorted[i];
      std::string help = flag.help;
      // Later lines of a help text start in the help column too.
      for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
        help.insert(at + 1, std::string(column, ' '));
      // A default is shown only when it is not the zero value.
      if (!flag.defaultIsZero)
        help += " (default " + flag.defaultText + ")";
      section += forms[i] + std::string(column - displayWidth(forms[i]), ' ') + help + "\n";
    }
    // Trimming drops the last line break and any trailing blanks of the last help; the final
    // return adds one line break back.
    text += "\n\nFlags:\n" + trimTrailingSpace(section);
  }

  // The hint appears only when some subcommand is listed.
  if (!visible.empty())
    text +=
        "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  return text + "\n";
}

}  // namespace cli
