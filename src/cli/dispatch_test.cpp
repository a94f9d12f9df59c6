// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/test_tree.hpp"

namespace cli {
namespace {

using testing::kPushUsage;
using testing::kShowUsage;
using testing::runTree;
using testing::TestTree;

const char* const kRootUsage = R"(Usage:
  notes [command]

Available Commands:
  check       Check a notes file
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  push        Push notes to the store
  show        Show what a notes file holds

Use "notes [command] --help" for more information about a command.
)";

struct UnknownCase {
  std::vector<std::string> args;
  std::string word;         // as quoted in the message
  std::string suggestions;  // the lines after "Did you mean this?", or "" for no block
};

// A word that names no subcommand fails with suggestions by edit distance or prefix.
TEST(Dispatch, UnknownCommandWithSuggestions) {
  const std::vector<UnknownCase> cases = {
      {{"shw"}, "\"shw\"", "\tshow\n"},
      {{"p"}, "\"p\"", "\tpush\n"},
      {{"Push"}, "\"Push\"", "\tpush\n"},
      {{"PUS"}, "\"PUS\"", "\tpush\n"},
      {{"xyz"}, "\"xyz\"", ""},
      {{"hlp"}, "\"hlp\"", ""},              // help is never suggested
      {{"__complet"}, "\"__complet\"", ""},  // nor is a hidden command
      {{"sho", "--help"}, "\"sho\"", "\tshow\n"},
      {{"comp"}, "\"comp\"", "\tcompletion\n"},
      {{"chek"}, "\"chek\"", "\tcheck\n"},
      {{"show2"}, "\"show2\"", "\tshow\n"},
      {{""}, "\"\"", "\tpush\n\tcheck\n\tshow\n\tcompletion\n"},
      {{"-q", "push", "x.txt"}, "\"x.txt\"", ""},
      {{"--wait", "5", "run"}, "\"run\"", ""},
      {{"-w", "5", "x"}, "\"x\"", ""},
      {{"--color=auto", "shoW"}, "\"shoW\"", "\tshow\n"},
      {{"a\"b\n"}, R"("a\"b\n")", ""},
      {{"\xff\xfe"}, R"("\xff\xfe")", ""},
  };
  for (const UnknownCase& c : cases) {
    TestTree tree;
    auto result = runTree(tree.root, c.args);
    std::string label = ::testing::PrintToString(c.args);
    std::string message = "unknown command " + c.word + " for \"notes\"";
    if (!c.suggestions.empty())
      message += "\n\nDid you mean this?\n" + c.suggestions;
    ASSERT_TRUE(result.error) << label;
    EXPECT_EQ(*result.error, message) << label;
    EXPECT_EQ(result.out, "") << label;
    EXPECT_EQ(result.err, "Error: " + message + "\nRun 'notes --help' for usage.\n") << label;
    EXPECT_TRUE(tree.calls.empty()) << label;
  }
}

struct FailureCase {
  std::vector<std::string> args;
  std::string message;
  std::string usage;  // the usage block printed with it
};

// Flag errors, the positional rule and handler errors come with the usage block and a blank line.
TEST(Dispatch, FailureReportCarriesUsage) {
  const std::string checkUsage =
      "Usage:\n  notes check [file] [flags]\n\n"
      "Flags:\n  -f, --file string   Notes file path\n"
      "  -h, --help          help for check\n";
  const std::string rootUsageWithHelp = std::string(kRootUsage)
                                            .insert(std::string(kRootUsage).find("\nUse "),
                                                    "\nFlags:\n  -h, --help   help for notes\n");
  const std::vector<FailureCase> cases = {
      {{"push", "-f", "a.txt"}, "unknown shorthand flag: 'f' in -f", kPushUsage},
      {{"show", "a.txt", "b.txt"}, "accepts at most 1 arg(s), received 2", kShowUsage},
      {{"push", "--quiet", "false", "x.txt"}, "accepts at most 1 arg(s), received 2", kPushUsage},
      {{"check", "-f"}, "flag needs an argument: 'f' in -f", checkUsage},
      {{"--bogus"}, "unknown flag: --bogus", rootUsageWithHelp},
      {{"completion", "bash", "extra"},
       "accepts at most 0 arg(s), received 1",
       "Usage:\n  notes completion bash [flags]\n\n"
       "Flags:\n  -h, --help              help for bash\n"
       "      --no-descriptions   disable completion descriptions\n"},
  };
  for (const FailureCase& c : cases) {
    TestTree tree;
    auto result = runTree(tree.root, c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(result.error) << label;
    EXPECT_EQ(*result.error, c.message) << label;
    EXPECT_EQ(result.out, "") << label;
    EXPECT_EQ(result.err, "Error: " + c.message + "\n" + c.usage + "\n") << label;
    EXPECT_TRUE(tree.calls.empty()) << label;
  }
}

// A handler's error is returned unchanged after the layer's own report; its output stays.
TEST(Dispatch, HandlerErrorIsReportedOnce) {
  TestTree tree;
  tree.handlerOutput = "🚀 progress\n";
  tree.handlerError = "failed to read notes: x.txt: permission denied";
  auto result = runTree(tree.root, {"push", "-q", "x.txt"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, *tree.handlerError);
  EXPECT_EQ(result.out, "🚀 progress\n");
  EXPECT_EQ(result.err, "Error: " + *tree.handlerError + "\n" + kPushUsage + "\n");
  EXPECT_EQ(tree.calls, std::vector<std::string>{"push x.txt"});

  // A message that ends in a line break is followed by a blank line all the same.
  TestTree multiline;
  multiline.handlerError = "two\nlines\n";
  result = runTree(multiline.root, {"show"});
  EXPECT_EQ(result.err, "Error: two\nlines\n\n" + std::string(kShowUsage) + "\n");
}

struct HelpTopicCase {
  std::vector<std::string> args;
  std::string topics;
};

// help with words that name no command lists them back-quoted, then the root's usage, no error.
TEST(Dispatch, UnknownHelpTopic) {
  const std::vector<HelpTopicCase> cases = {
      {{"help", "xyz"}, "[`xyz`]"},
      {{"help", "a", "b"}, "[`a` `b`]"},
      {{"help", "Push", "show"}, "[`Push` `show`]"},
      {{"help", "a b", ""}, "[`a b` ``]"},
      {{"help", "x`y"}, "[\"x`y\"]"},
      {{"help", "--", "nope"}, "[`nope`]"},
  };
  for (const HelpTopicCase& c : cases) {
    TestTree tree;
    auto result = runTree(tree.root, c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_FALSE(result.error) << label;
    EXPECT_EQ(result.out, "") << label;
    EXPECT_EQ(result.err, "Unknown help topic " + c.topics + "\n" + kRootUsage) << label;
  }
}

// Subcommands are found only by their exact name; the rest of the words are theirs.
TEST(Dispatch, FindsTheSubcommand) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"push"}, "push"},
      {{"push", "push"}, "push push"},
      // The scan takes "1" as the value of -q; push then reads -q as a bool: two positionals.
      {{"-q", "1", "push", "a"}, ""},
      {{"--", "push"}, ""},
      {{"check", "show"}, "check show"},
      {{"x.txt", "show"}, ""},
  };
  for (const auto& [args, call] : cases) {
    TestTree tree;
    auto result = runTree(tree.root, args);
    std::string label = ::testing::PrintToString(args);
    if (call.empty()) {
      EXPECT_TRUE(tree.calls.empty()) << label;
    } else {
      EXPECT_FALSE(result.error) << label;
      EXPECT_EQ(tree.calls, std::vector<std::string>{call}) << label;
    }
  }
}

// The tree can be run again, and the layer's commands are added only once.
TEST(Dispatch, RunsAgain) {
  TestTree tree;
  EXPECT_FALSE(runTree(tree.root, {"check", "a"}).error);
  EXPECT_FALSE(runTree(tree.root, {"show", "b"}).error);
  EXPECT_EQ(tree.calls, (std::vector<std::string>{"check a", "show b"}));
  EXPECT_EQ(tree.root.commands().size(), 6u);
  EXPECT_EQ(runTree(tree.root, {"help"}).out, runTree(tree.root, {}).out);
}

// A root without subcommands is a plain program: its words are positional arguments.
TEST(Dispatch, RootWithoutSubcommands) {
  std::vector<std::string> seen;
  Command root;
  root.use = "echo [word]...";
  root.run = [&](Command&, const std::vector<std::string>& args) {
    seen = args;
    return base::Status::success();
  };
  auto result = runTree(root, {"help", "completion", "-"});
  EXPECT_FALSE(result.error);
  EXPECT_EQ(seen, (std::vector<std::string>{"help", "completion", "-"}));
  EXPECT_TRUE(root.commands().empty());
}

// Hostile arguments: any bytes, very long words and very many words end in a report, not a crash.
TEST(Dispatch, BadInput) {
  std::string longWord(100 * 1024, 'x');
  std::string binary;
  for (int i = 1; i < 256; ++i)
    binary += static_cast<char>(i);

  TestTree longTree;
  auto result = runTree(longTree.root, {longWord});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "unknown command \"" + longWord + "\" for \"notes\"");

  TestTree prefixTree;
  result = runTree(prefixTree.root, {"push", "--" + longWord});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "unknown flag: --" + longWord);

  TestTree binaryTree;
  result = runTree(binaryTree.root, {"push", "-w", binary});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->rfind("invalid argument \"\\x01\\x02", 0), 0u) << *result.error;
  EXPECT_EQ(result.error->find('\x01'), std::string::npos);

  TestTree shortTree;
  result = runTree(shortTree.root, {"push", "-" + binary});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->rfind("unknown shorthand flag: '\\x01' in -\x01\x02", 0), 0u);

  std::vector<std::string> many(5000, "a.txt");
  many.insert(many.begin(), "show");
  many.push_back(binary);
  TestTree manyTree;
  result = runTree(manyTree.root, many);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "accepts at most 1 arg(s), received 5001");

  std::vector<std::string> manyFlags(5000, "-qqqq");
  manyFlags.insert(manyFlags.begin(), "push");
  TestTree flagTree;
  EXPECT_FALSE(runTree(flagTree.root, manyFlags).error);
  EXPECT_TRUE(flagTree.quiet);

  TestTree helpTree;
  result = runTree(helpTree.root, {"help", binary, longWord});
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.err.rfind("Unknown help topic [\"\\x01", 0), 0u);
}

}  // namespace
}  // namespace cli
