// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/test_tree.hpp"

namespace cli {
namespace {

using testing::runTree;
using testing::TestTree;

// One row of the grammar table: the words given after the program name, then what the handler call
// and the tree's flag fields should hold after the run.
struct GrammarCase {
  std::vector<std::string> args;
  std::string call;  // what the handler was given
  bool quiet;
  // Most rows expect 30 here; rows with "0x1e", "036", "0b11110", "3_0" and "+30" also expect 30,
  // and a failed parse would give an error, so these rows pass only if the int parser takes base
  // prefixes, underscores and a plus sign.
  int64_t wait;
  std::string file;
};

// Long and short forms, "=", glued values, combined shorts, "--" and a lone "-".
TEST(FlagGrammar, SetsFlagsAndLeavesPositionals) {
  // Later values overwrite earlier ones: -w 7 -w -5 leaves -5. In -qw10 a, -q is set, then the
  // rest of the word, 10, becomes wait's value, and a stays a positional. In -f -q, -q becomes the
  // file name because a flag that takes a value takes the next word.
  const std::vector<GrammarCase> cases = {
      {{"push"}, "push", false, 30, ""},
      {{"push", "--quiet", "x.txt"}, "push x.txt", true, 30, ""},
      {{"push", "x.txt", "-q"}, "push x.txt", true, 30, ""},
      {{"push", "--quiet=false", "x.txt"}, "push x.txt", false, 30, ""},
      {{"push", "-q=0"}, "push", false, 30, ""},
      {{"push", "--wait", "0x1e"}, "push", false, 30, ""},
      {{"push", "--wait=036"}, "push", false, 30, ""},
      {{"push", "-w", "0b11110"}, "push", false, 30, ""},
      {{"push", "-w=3_0"}, "push", false, 30, ""},
      {{"push", "-w+30"}, "push", false, 30, ""},
      {{"push", "-w", "7", "-w", "-5"}, "push", false, -5, ""},
      {{"push", "-w0"}, "push", false, 0, ""},
      {{"push", "-qw", "10"}, "push", true, 10, ""},
      {{"push", "-qw10", "a"}, "push a", true, 10, ""},
      {{"push", "-qq"}, "push", true, 30, ""},
      {{"push", "-", "-q"}, "push -", true, 30, ""},
      {{"push", "--", "-q"}, "push -q", false, 30, ""},
      {{"push", "--", "--"}, "push --", false, 30, ""},
      {{"push", ""}, "push ", false, 30, ""},
      {{"-q", "1", "push", "a"}, "", false, 30, ""},
      {{"check", "-f", "a.txt", "b.txt"}, "check b.txt", false, 30, "a.txt"},
      {{"check", "--file=a=b.txt"}, "check", false, 30, "a=b.txt"},
      {{"check", "-fa.txt"}, "check", false, 30, "a.txt"},
      {{"check", "-f="}, "check", false, 30, ""},
      {{"check", "-f", "-q"}, "check", false, 30, "-q"},
      {{"show", "--file", ""}, "show", false, 30, ""},
  };
  // Each row gets a fresh TestTree, so no flag value or recorded call from one row can carry into
  // the next.
  for (const GrammarCase& c : cases) {
    TestTree tree;
    auto result = runTree(tree.root, c.args);
    std::string label = ::testing::PrintToString(c.args);
    // A row with an empty call only checks that no handler ran. Its flag fields are not compared,
    // since parsing may have stopped part way.
    if (c.call.empty()) {
      EXPECT_TRUE(tree.calls.empty()) << label;
      continue;
    }
    // The streamed *result.error is evaluated only when the assertion fails, that is, only when
    // error holds a message.
    ASSERT_FALSE(result.error) << label << ": " << *result.error;
    // A call string joins the command name and its positionals with spaces. So the row {"push",
    // ""} expects "push " with a trailing space for one empty positional.
    ASSERT_EQ(tree.calls.size(), 1u) << label;
    EXPECT_EQ(tree.calls[0], c.call) << label;
    EXPECT_EQ(tree.quiet, c.quiet) << label;
    EXPECT_EQ(tree.wait, c.wait) << label;
    EXPECT_EQ(tree.file, c.file) << label;
  }
}

// Pairs a command line with the exact text that result.error must hold.
struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

// Every flag error names the word as typed; no handler runs.
TEST(FlagGrammar, ErrorMessages) {
  // The long form is reported as --name without its =value. The short form is reported as the
  // failing letter plus the rest of the word from that letter on, so -qf gives 'f' in -f. Control
  // bytes and invalid bytes in the letter are escaped as \t or \xff, while a valid two-byte UTF-8
  // sequence is kept whole.
  const std::vector<ErrorCase> cases = {
      {{"push", "--file", "a.txt"}, "unknown flag: --file"},
      {{"push", "--file=a.txt"}, "unknown flag: --file"},
      {{"push", "--Quiet"}, "unknown flag: --Quiet"},
      {{"push", "-f", "a.txt"}, "unknown shorthand flag: 'f' in -f"},
      {{"push", "-qf"}, "unknown shorthand flag: 'f' in -f"},
      {{"push", "-xyz"}, "unknown shorthand flag: 'x' in -xyz"},
      {{"push", "-'"}, R"(unknown shorthand flag: '\'' in -')"},
      {{"push", "-\""}, "unknown shorthand flag: '\"' in -\""},
      {{"push", "-\xc3\xa9x"}, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9x"},
      {{"push", "-\xff"}, "unknown shorthand flag: '\\xff' in -\xff"},
      {{"push", "-\t"}, "unknown shorthand flag: '\\t' in -\t"},
      {{"push", "--wait"}, "flag needs an argument: --wait"},
      {{"push", "-w"}, "flag needs an argument: 'w' in -w"},
      {{"push", "-qw"}, "flag needs an argument: 'w' in -w"},
      {{"check", "--file"}, "flag needs an argument: --file"},
      {{"push", "---wait"}, "bad flag syntax: ---wait"},
      {{"push", "---"}, "bad flag syntax: ---"},
      {{"push", "--=30"}, "bad flag syntax: --=30"},
      {{"push", "--="}, "bad flag syntax: --="},
      {{"push", "-w", "30s"},
       R"(invalid argument "30s" for "-w, --wait" flag: parseInt: parsing "30s": invalid syntax)"},
      {{"push", "--wait=1e3"},
       R"(invalid argument "1e3" for "-w, --wait" flag: parseInt: parsing "1e3": invalid syntax)"},
      {{"push", "-w99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "-w, --wait" flag: parseInt: parsing "99999999999999999999": value out of range)"},
      {{"push", "-w="},
       R"(invalid argument "" for "-w, --wait" flag: parseInt: parsing "": invalid syntax)"},
      {{"push", "--quiet=yes"},
       R"(invalid argument "yes" for "-q, --quiet" flag: parseBool: parsing "yes": invalid syntax)"},
      {{"push", "-q="},
       R"(invalid argument "" for "-q, --quiet" flag: parseBool: parsing "": invalid syntax)"},
      {{"push", "--help=maybe"},
       R"(invalid argument "maybe" for "-h, --help" flag: parseBool: parsing "maybe": invalid syntax)"},
      {{"push", "-w", "a\nb"},
       R"(invalid argument "a\nb" for "-w, --wait" flag: parseInt: parsing "a\nb": invalid syntax)"},
      // A flag that takes a value takes the next word, whatever it is.
      {{"push", "-w", "--", "x"},
       R"(invalid argument "--" for "-w, --wait" flag: parseInt: parsing "--": invalid syntax)"},
      // The first error in the line wins, even after --help.
      {{"push", "--help", "--wait", "x"},
       R"(invalid argument "x" for "-w, --wait" flag: parseInt: parsing "x": invalid syntax)"},
      {{"push", "--bogus", "-w", "x"}, "unknown flag: --bogus"},
  };
  // Only the returned message and the absence of handler calls are checked here, not what was
  // written to out or err.
  for (const ErrorCase& c : cases) {
    TestTree tree;
    auto result = runTree(tree.root, c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(result.error) << label;
    EXPECT_EQ(*result.error, c.message) << label;
    EXPECT_TRUE(tree.calls.empty()) << label;
  }
}

// A flag defined twice is a mistake of the program, reported when its command runs.
TEST(FlagGrammar, RedefinedFlagFailsTheRun) {
  // addBoolFlag itself does not reject the duplicate. Push already defines quiet in TestTree, and
  // the clash surfaces only when runTree reaches push, with the command path "notes push" in the
  // message.
  TestTree tree;
  bool other = false;
  tree.pushCmd.addBoolFlag(other, "quiet", 0, false, "again");
  auto result = runTree(tree.root, {"push"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, R"(flag --quiet defined twice in "notes push")");

  // This time the long name is new, but its shorthand 'f' is already taken by show's --file. The
  // message names both flags.
  TestTree shorthand;
  shorthand.showCmd.addBoolFlag(other, "force", 'f', false, "force");
  result = runTree(shorthand.root, {"show"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, R"(shorthand -f of --force already used by --file in "notes show")");
  EXPECT_TRUE(shorthand.calls.empty());
}

// Flags set their variable to the default when they are defined.
TEST(FlagGrammar, DefinitionSetsDefaults) {
  // This command is never run, so the expectations below can only hold if each add call writes its
  // default through the reference at once. The text "old" is therefore replaced before any
  // parsing.
  bool flag = false;
  int64_t number = 0;
  std::string text = "old";
  Command command;
  command.use = "x";
  command.addBoolFlag(flag, "b", 0, true, "");
  command.addIntFlag(number, "n", 0, -4, "");
  command.addStringFlag(text, "s", 0, "new", "");
  EXPECT_TRUE(flag);
  EXPECT_EQ(number, -4);
  EXPECT_EQ(text, "new");
}

}  // namespace
}  // namespace cli
