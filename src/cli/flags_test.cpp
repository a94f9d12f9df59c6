#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/test_tree.hpp"

namespace cli {
namespace {

using testing::runTree;
using testing::TestTree;

struct GrammarCase {
  std::vector<std::string> args;
  std::string call;  // what the handler was given
  bool parallel;
  int64_t timeout;
  std::string configFile;
};

// Long and short forms, "=", glued values, combined shorts, "--" and a lone "-".
TEST(FlagGrammar, SetsFlagsAndLeavesPositionals) {
  const std::vector<GrammarCase> cases = {
      {{"execute"}, "execute", false, 30, ""},
      {{"execute", "--parallel", "x.hcl"}, "execute x.hcl", true, 30, ""},
      {{"execute", "x.hcl", "-p"}, "execute x.hcl", true, 30, ""},
      {{"execute", "--parallel=false", "x.hcl"}, "execute x.hcl", false, 30, ""},
      {{"execute", "-p=0"}, "execute", false, 30, ""},
      {{"execute", "--timeout", "0x1e"}, "execute", false, 30, ""},
      {{"execute", "--timeout=036"}, "execute", false, 30, ""},
      {{"execute", "-t", "0b11110"}, "execute", false, 30, ""},
      {{"execute", "-t=3_0"}, "execute", false, 30, ""},
      {{"execute", "-t+30"}, "execute", false, 30, ""},
      {{"execute", "-t", "7", "-t", "-5"}, "execute", false, -5, ""},
      {{"execute", "-t0"}, "execute", false, 0, ""},
      {{"execute", "-pt", "10"}, "execute", true, 10, ""},
      {{"execute", "-pt10", "a"}, "execute a", true, 10, ""},
      {{"execute", "-pp"}, "execute", true, 30, ""},
      {{"execute", "-", "-p"}, "execute -", true, 30, ""},
      {{"execute", "--", "-p"}, "execute -p", false, 30, ""},
      {{"execute", "--", "--"}, "execute --", false, 30, ""},
      {{"execute", ""}, "execute ", false, 30, ""},
      {{"-p", "1", "execute", "a"}, "", false, 30, ""},
      {{"validate", "-c", "a.hcl", "b.hcl"}, "validate b.hcl", false, 30, "a.hcl"},
      {{"validate", "--config=a=b.hcl"}, "validate", false, 30, "a=b.hcl"},
      {{"validate", "-ca.hcl"}, "validate", false, 30, "a.hcl"},
      {{"validate", "-c="}, "validate", false, 30, ""},
      {{"validate", "-c", "-p"}, "validate", false, 30, "-p"},
      {{"list", "--config", ""}, "list", false, 30, ""},
  };
  for (const GrammarCase& c : cases) {
    TestTree tree;
    auto result = runTree(tree.root, c.args);
    std::string label = ::testing::PrintToString(c.args);
    if (c.call.empty()) {
      EXPECT_TRUE(tree.calls.empty()) << label;
      continue;
    }
    ASSERT_FALSE(result.error) << label << ": " << *result.error;
    ASSERT_EQ(tree.calls.size(), 1u) << label;
    EXPECT_EQ(tree.calls[0], c.call) << label;
    EXPECT_EQ(tree.parallel, c.parallel) << label;
    EXPECT_EQ(tree.timeout, c.timeout) << label;
    EXPECT_EQ(tree.configFile, c.configFile) << label;
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

// Every flag error names the word as typed; no handler runs.
TEST(FlagGrammar, ErrorMessages) {
  const std::vector<ErrorCase> cases = {
      {{"execute", "--config", "a.hcl"}, "unknown flag: --config"},
      {{"execute", "--config=a.hcl"}, "unknown flag: --config"},
      {{"execute", "--Parallel"}, "unknown flag: --Parallel"},
      {{"execute", "-c", "a.hcl"}, "unknown shorthand flag: 'c' in -c"},
      {{"execute", "-pc"}, "unknown shorthand flag: 'c' in -c"},
      {{"execute", "-xyz"}, "unknown shorthand flag: 'x' in -xyz"},
      {{"execute", "-'"}, R"(unknown shorthand flag: '\'' in -')"},
      {{"execute", "-\""}, "unknown shorthand flag: '\"' in -\""},
      {{"execute", "-\xc3\xa9x"}, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9x"},
      {{"execute", "-\xff"}, "unknown shorthand flag: '\\xff' in -\xff"},
      {{"execute", "-\t"}, "unknown shorthand flag: '\\t' in -\t"},
      {{"execute", "--timeout"}, "flag needs an argument: --timeout"},
      {{"execute", "-t"}, "flag needs an argument: 't' in -t"},
      {{"execute", "-pt"}, "flag needs an argument: 't' in -t"},
      {{"validate", "--config"}, "flag needs an argument: --config"},
      {{"execute", "---timeout"}, "bad flag syntax: ---timeout"},
      {{"execute", "---"}, "bad flag syntax: ---"},
      {{"execute", "--=30"}, "bad flag syntax: --=30"},
      {{"execute", "--="}, "bad flag syntax: --="},
      {{"execute", "-t", "30s"},
       R"(invalid argument "30s" for "-t, --timeout" flag: parseInt: parsing "30s": invalid syntax)"},
      {{"execute", "--timeout=1e3"},
       R"(invalid argument "1e3" for "-t, --timeout" flag: parseInt: parsing "1e3": invalid syntax)"},
      {{"execute", "-t99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "-t, --timeout" flag: parseInt: parsing "99999999999999999999": value out of range)"},
      {{"execute", "-t="},
       R"(invalid argument "" for "-t, --timeout" flag: parseInt: parsing "": invalid syntax)"},
      {{"execute", "--parallel=yes"},
       R"(invalid argument "yes" for "-p, --parallel" flag: parseBool: parsing "yes": invalid syntax)"},
      {{"execute", "-p="},
       R"(invalid argument "" for "-p, --parallel" flag: parseBool: parsing "": invalid syntax)"},
      {{"execute", "--help=maybe"},
       R"(invalid argument "maybe" for "-h, --help" flag: parseBool: parsing "maybe": invalid syntax)"},
      {{"execute", "-t", "a\nb"},
       R"(invalid argument "a\nb" for "-t, --timeout" flag: parseInt: parsing "a\nb": invalid syntax)"},
      // A flag that takes a value takes the next word, whatever it is.
      {{"execute", "-t", "--", "x"},
       R"(invalid argument "--" for "-t, --timeout" flag: parseInt: parsing "--": invalid syntax)"},
      // The first error in the line wins, even after --help.
      {{"execute", "--help", "--timeout", "x"},
       R"(invalid argument "x" for "-t, --timeout" flag: parseInt: parsing "x": invalid syntax)"},
      {{"execute", "--bogus", "-t", "x"}, "unknown flag: --bogus"},
  };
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
  TestTree tree;
  bool other = false;
  tree.executeCmd.addBoolFlag(other, "parallel", 0, false, "again");
  auto result = runTree(tree.root, {"execute"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, R"(flag --parallel defined twice in "tolvar execute")");

  TestTree shorthand;
  shorthand.listCmd.addBoolFlag(other, "count", 'c', false, "count");
  result = runTree(shorthand.root, {"list"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, R"(shorthand -c of --count already used by --config in "tolvar list")");
  EXPECT_TRUE(shorthand.calls.empty());
}

// Flags set their variable to the default when they are defined.
TEST(FlagGrammar, DefinitionSetsDefaults) {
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
