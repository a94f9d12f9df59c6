// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/test_tree.hpp"

namespace cli {
namespace {

using testing::kShowUsage;
using testing::runTree;
using testing::TestTree;

// Expected root help: the root's long description, a blank line, then the usage block. The command
// list holds the tree's three commands plus completion and help, which the dispatch layer adds.
// They are sorted by name and padded to one column after the longest name, completion. The raw
// string ends in a newline because the closing delimiter sits on its own line.
const char* const kRootHelp = R"(Notes keeps short notes in plain text files:
- Push a file of notes to the shared store
- Check a file of notes
- Show what a file of notes holds

Usage:
  notes [command]

Available Commands:
  check       Check a notes file
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  push        Push notes to the store
  show        Show what a notes file holds

Flags:
  -h, --help   help for notes

Use "notes [command] --help" for more information about a command.
)";

// Push help is its long description, a blank line and the shared usage block from test_tree.hpp,
// so this text and the usage printed with push errors come from the same string.
const std::string kPushHelp =
    std::string("Push the notes of a file to the shared store\n\n") + testing::kPushUsage;

// The flag column is set by the longest left part, "-f, --file string", so the --help line is
// padded to match it.
const char* const kCheckHelp = R"(Check the syntax of a file of notes

Usage:
  notes check [file] [flags]

Flags:
  -f, --file string   Notes file path
  -h, --help          help for check
)";

// Begins with a newline, so a run output that ends with this whole string has a blank line right
// before its final Usage block.
const char* const kCompletionBashHelpTail = R"(
Usage:
  notes completion bash [flags]

Flags:
  -h, --help              help for bash
      --no-descriptions   disable completion descriptions
)";

// One invocation: the words after the program name and the exact text expected on standard output.
struct HelpCase {
  std::vector<std::string> args;
  std::string out;
};

// Every way of asking for help prints the same text to standard output, byte for byte.
TEST(Help, TextsOfTheTree) {
  const std::string showHelp =
      "Display every note of a file of notes\n\n" + std::string(kShowUsage);
  // Help comes before argument checks and handlers. "help push extra" ignores the extra word,
  // "push a b --help" is not rejected for giving two arguments to a one-argument command, and the
  // h inside the shorthand group -qh still asks for help.
  const std::vector<HelpCase> cases = {
      {{}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"help"}, kRootHelp},
      // Before the subcommand, --help is not yet known as a bool and swallows "push".
      {{"--help", "push"}, kRootHelp},
      {{"push", "--help"}, kPushHelp},
      {{"push", "-h"}, kPushHelp},
      {{"help", "push"}, kPushHelp},
      {{"help", "push", "extra"}, kPushHelp},
      {{"push", "a", "b", "--help"}, kPushHelp},
      {{"push", "-qh"}, kPushHelp},
      {{"check", "--help"}, kCheckHelp},
      {{"help", "check"}, kCheckHelp},
      {{"show", "-h"}, showHelp},
  };
  // Each case gets a new tree, because flags write into its fields and handlers append to its
  // calls list.
  for (const HelpCase& c : cases) {
    TestTree tree;
    auto result = runTree(tree.root, c.args);
    std::string label = ::testing::PrintToString(c.args);
    // Help is never an error and writes nothing to standard error, and the empty calls list shows
    // that no handler ran.
    EXPECT_FALSE(result.error) << label;
    EXPECT_EQ(result.out, c.out) << label;
    EXPECT_EQ(result.err, "") << label;
    EXPECT_TRUE(tree.calls.empty()) << label;
  }
}

// The layer's own commands have help in the same shape.
TEST(Help, LayerCommands) {
  TestTree tree;
  // Help on the help command prints that command's long description, a usage line with the full
  // path, and only its own -h flag.
  auto result = runTree(tree.root, {"help", "help"});
  EXPECT_EQ(result.out,
            "Help provides help for any command in the application.\n"
            "Simply type notes help [path to command] for full details.\n\n"
            "Usage:\n  notes help [command] [flags]\n\n"
            "Flags:\n  -h, --help   help for help\n");

  // A separate tree keeps this run apart from the previous one.
  TestTree shells;
  result = runTree(shells.root, {"completion", "bash", "--help"});
  // rfind with position 0 can only match at the start, so this is a starts-with check; the long
  // description after it is not pinned.
  EXPECT_EQ(result.out.rfind("Generate the autocompletion script for bash.\n", 0), 0u);
  // Skipping the tail's leading newline and putting "\n\n" in front requires a blank line between
  // the description and Usage.
  EXPECT_NE(result.out.find("\n\n" + std::string(kCompletionBashHelpTail + 1)), std::string::npos);
  EXPECT_TRUE(result.out.ends_with(kCompletionBashHelpTail));

  // The bare group, its --help, "help completion" and the unknown shell name tcsh all end in the
  // same group usage, and none of them is an error.
  for (std::vector<std::string> args : {std::vector<std::string>{"completion"},
                                        {"completion", "--help"},
                                        {"help", "completion"},
                                        {"completion", "tcsh"}}) {
    TestTree group;
    result = runTree(group.root, args);
    EXPECT_FALSE(result.error) << ::testing::PrintToString(args);
    // Only the end is compared because the group's description before it is not under test; on
    // failure the whole output is printed.
    EXPECT_TRUE(
        result.out.ends_with("Usage:\n  notes completion [command]\n\n"
                             "Available Commands:\n"
                             "  bash        Generate the autocompletion script for bash\n"
                             "  fish        Generate the autocompletion script for fish\n"
                             "  powershell  Generate the autocompletion script for powershell\n"
                             "  zsh         Generate the autocompletion script for zsh\n\n"
                             "Flags:\n  -h, --help   help for completion\n\n"
                             "Use \"notes completion [command] --help\" for more "
                             "information about a command.\n"))
        << ::testing::PrintToString(args) << result.out;
  }
}

// Expected result of one version-flag run. err is both the returned error's message and, after
// "Error: ", the start of standard error.
struct VersionCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;  // also the run's error when not empty
};

// A root with a version answers --version and -v and lists the flag; its subcommands do not.
TEST(Help, VersionFlag) {
  // With a version, root help differs only in the flag block. The longer "--version" widens the
  // column, so "--help" gets three more spaces of padding, and the version line follows it.
  std::string rootHelp = kRootHelp;
  const std::string helpLine = "  -h, --help   help for notes\n";
  rootHelp.replace(rootHelp.find(helpLine), helpLine.size(),
                   "  -h, --help      help for notes\n  -v, --version   version for notes\n");
  // Version output is the root name, the word version and the root's version string.
  const std::string version = "notes version 1.2.3\n";
  const std::string unknownFlag = "unknown flag: --version";
  const std::string unknownShort = "unknown shorthand flag: 'v' in -v";
  // --version=false reads as an explicit false, so the root falls back to its help as with no
  // words. Help wins over -v. The __complete word with "-" lists the root's long flags, then its
  // short ones, each with a tab and its description, and ends with the :words directive. A bad
  // bool value reports parseBool's message under both flag names. Subcommands do not get the flag.
  const std::vector<VersionCase> cases = {
      {{"--version"}, version, ""},
      {{"-v"}, version, ""},
      {{"--version=true"}, version, ""},
      // As with --help, the flag is not known yet when the subcommand is looked for.
      {{"--version", "push"}, version, ""},
      {{"-v", "--help"}, rootHelp, ""},
      {{"--version=false"}, rootHelp, ""},
      {{}, rootHelp, ""},
      {{"help"}, rootHelp, ""},
      {{"__complete", "-"},
       "--help\thelp for notes\n--version\tversion for notes\n"
       "-h\thelp for notes\n-v\tversion for notes\n:words\n",
       ""},
      {{"--version=maybe"},
       "",
       "invalid argument \"maybe\" for \"-v, --version\" flag: parseBool: parsing "
       "\"maybe\": invalid syntax"},
      {{"push", "--version"}, "", unknownFlag},
      {{"push", "-v"}, "", unknownShort},
  };
  for (const VersionCase& c : cases) {
    TestTree tree;
    // Setting the version after the tree is built is enough for the run to offer the flag.
    tree.root.version = "1.2.3";
    auto result = runTree(tree.root, c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.out, c.out) << label;
    // value_or("") lets a run without an error compare equal to an empty expected message.
    EXPECT_EQ(result.error.value_or(""), c.err) << label;
    // On failure, standard error starts with "Error: " and the message. On success, npos is
    // expected, so it must not start with "Error: " at all.
    EXPECT_EQ(result.err.rfind("Error: " + c.err, 0), c.err.empty() ? std::string::npos : 0)
        << label << result.err;
    // No handler runs in any case, whether the run prints the version, prints help or fails.
    EXPECT_TRUE(tree.calls.empty()) << label;
  }

  // Without a version there is no such flag; a root whose -v is taken keeps only the long form.
  TestTree plain;
  // Without a version string the root has no --version, and gives the same unknown-flag error as
  // the subcommands.
  EXPECT_EQ(runTree(plain.root, {"--version"}).error, unknownFlag);
  TestTree verbose;
  bool loud = false;
  verbose.root.version = "1.2.3";
  // -v is already the shorthand of --verbose, so --version has no shorthand, and its help line
  // leaves the shorthand column blank.
  verbose.root.addBoolFlag(loud, "verbose", 'v', false, "Print more");
  EXPECT_EQ(runTree(verbose.root, {"--version"}).out, version);
  EXPECT_NE(runTree(verbose.root, {}).out.find("\n      --version   version for notes\n"),
            std::string::npos);
}

// Usage blocks: flag forms and columns, type words, defaults, sorting, hidden commands, widths.
TEST(Help, UsageLayout) {
  // These commands are built by hand and used without dispatch, so usageText lists only the flags
  // added here and has no --help line.
  bool quiet = true;
  bool dry = false;
  int64_t retries = 0;
  int64_t port = 22;
  std::string user = "root";
  std::string note;
  Command root;
  root.use = "app";
  // The first word of use is the command's name; the rest is copied as written into the usage
  // line.
  Command tool;
  tool.use = "tool <file>...";
  tool.shortDescription = "Tool";
  tool.run = [](Command&, const std::vector<std::string>&) { return base::Status::success(); };
  // Flags are added in one order and listed sorted by long name. Of these flags, the defaults
  // true, 22 and "root" are shown, while false, 0 and the empty string are not; string defaults
  // are quoted. A second description line is indented to the description column, and trailing
  // blanks and a trailing newline are trimmed.
  tool.addBoolFlag(quiet, "quiet", 'q', true, "Say less");
  tool.addBoolFlag(dry, "dry-run", 0, false, "Change nothing");
  tool.addIntFlag(retries, "retries", 0, 0, "How often to try\nagain");
  tool.addIntFlag(port, "port", 'P', 22, "Port");
  tool.addStringFlag(user, "user", 'u', "root", "Login \"name\"");
  tool.addStringFlag(note, "zone", 0, "", "Free text   \n");
  // Hidden, so root's usage lists only tool and zeta.
  Command secret;
  secret.use = "a-rather-long-hidden-name";
  secret.hidden = true;
  secret.run = tool.run;
  Command zeta;
  zeta.use = "zeta";
  zeta.shortDescription = "Last";
  zeta.run = tool.run;
  // zeta is added first but listed after tool, because the list is sorted by name.
  root.addCommand(zeta);
  root.addCommand(tool);
  root.addCommand(secret);

  EXPECT_EQ(tool.usageText(),
            "Usage:\n"
            "  app tool <file>... [flags]\n\n"
            "Flags:\n"
            "      --dry-run       Change nothing\n"
            "  -P, --port int      Port (default 22)\n"
            "  -q, --quiet         Say less (default true)\n"
            "      --retries int   How often to try\n"
            "                      again\n"
            "  -u, --user string   Login \"name\" (default \"root\")\n"
            "      --zone string   Free text\n");
  // The name column is as wide as the longest name, hidden ones included.
  EXPECT_EQ(root.usageText(),
            "Usage:\n"
            "  app [command]\n\n"
            "Available Commands:\n"
            "  tool                      Tool\n"
            "  zeta                      Last\n\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  // With no flags there is no [flags] marker and no Flags block; with no long description, help
  // starts with the short one.
  EXPECT_EQ(zeta.helpText(), "Last\n\nUsage:\n  app zeta\n");
  // The path is the parent's path and the command's name, joined by a space.
  EXPECT_EQ(zeta.commandPath(), "app zeta");
  // name() keeps only the first word of use.
  EXPECT_EQ(tool.name(), "tool");
}

}  // namespace
}  // namespace cli
