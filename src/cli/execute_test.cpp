#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/test_tree.hpp"

namespace cli {
namespace {

using testing::runTree;
using testing::TestTree;

const char* const kRootUsage = R"(Usage:
  tolvar [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  execute     Execute actions from HCL2 configuration file
  help        Help about any command
  list        List servers and actions from configuration file
  validate    Validate HCL2 configuration file

Use "tolvar [command] --help" for more information about a command.
)";

const char* const kExecuteUsage = R"(Usage:
  tolvar execute [config-file] [flags]

Flags:
  -h, --help          help for execute
  -p, --parallel      Execute actions in parallel
  -t, --timeout int   SSH connection timeout in seconds (default 30)
)";

struct UnknownCase {
  std::vector<std::string> args;
  std::string word;         // as quoted in the message
  std::string suggestions;  // the lines after "Did you mean this?", or "" for no block
};

// A word that names no subcommand fails with suggestions by edit distance or prefix.
TEST(Dispatch, UnknownCommandWithSuggestions) {
  const std::vector<UnknownCase> cases = {
      {{"lst"}, "\"lst\"", "\tlist\n"},
      {{"e"}, "\"e\"", "\texecute\n"},
      {{"Execute"}, "\"Execute\"", "\texecute\n"},
      {{"EXEC"}, "\"EXEC\"", "\texecute\n"},
      {{"xyz"}, "\"xyz\"", ""},
      {{"hlp"}, "\"hlp\"", ""},              // help is never suggested
      {{"__complet"}, "\"__complet\"", ""},  // nor is a hidden command
      {{"lis", "--help"}, "\"lis\"", "\tlist\n"},
      {{"comp"}, "\"comp\"", "\tcompletion\n"},
      {{"valdate"}, "\"valdate\"", "\tvalidate\n"},
      {{"list2"}, "\"list2\"", "\tlist\n"},
      {{""}, "\"\"", "\texecute\n\tvalidate\n\tlist\n\tcompletion\n"},
      {{"-p", "execute", "x.hcl"}, "\"x.hcl\"", ""},
      {{"--timeout", "5", "run"}, "\"run\"", ""},
      {{"-t", "5", "x"}, "\"x\"", ""},
      {{"--color=auto", "lisT"}, "\"lisT\"", "\tlist\n"},
      {{"a\"b\n"}, R"("a\"b\n")", ""},
      {{"\xff\xfe"}, R"("\xff\xfe")", ""},
  };
  for (const UnknownCase& c : cases) {
    TestTree tree;
    auto result = runTree(tree.root, c.args);
    std::string label = ::testing::PrintToString(c.args);
    std::string message = "unknown command " + c.word + " for \"tolvar\"";
    if (!c.suggestions.empty())
      message += "\n\nDid you mean this?\n" + c.suggestions;
    ASSERT_TRUE(result.error) << label;
    EXPECT_EQ(*result.error, message) << label;
    EXPECT_EQ(result.out, "") << label;
    EXPECT_EQ(result.err, "Error: " + message + "\nRun 'tolvar --help' for usage.\n") << label;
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
  const std::string validateUsage =
      "Usage:\n  tolvar validate [config-file] [flags]\n\n"
      "Flags:\n  -c, --config string   Configuration file path\n"
      "  -h, --help            help for validate\n";
  const std::string rootUsageWithHelp = std::string(kRootUsage)
                                            .insert(std::string(kRootUsage).find("\nUse "),
                                                    "\nFlags:\n  -h, --help   help for tolvar\n");
  const std::vector<FailureCase> cases = {
      {{"execute", "-c", "a.hcl"}, "unknown shorthand flag: 'c' in -c", kExecuteUsage},
      {{"list", "a.hcl", "b.hcl"},
       "accepts at most 1 arg(s), received 2",
       "Usage:\n  tolvar list [config-file] [flags]\n\n"
       "Flags:\n  -c, --config string   Configuration file path\n"
       "  -h, --help            help for list\n"},
      {{"execute", "--parallel", "false", "x.hcl"},
       "accepts at most 1 arg(s), received 2",
       kExecuteUsage},
      {{"validate", "-c"}, "flag needs an argument: 'c' in -c", validateUsage},
      {{"--bogus"}, "unknown flag: --bogus", rootUsageWithHelp},
      {{"completion", "bash", "extra"},
       "accepts at most 0 arg(s), received 1",
       "Usage:\n  tolvar completion bash [flags]\n\n"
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
  tree.handlerError =
      "failed to parse config: configuration validation failed: at least one server must be "
      "defined";
  auto result = runTree(tree.root, {"execute", "-p", "x.hcl"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, *tree.handlerError);
  EXPECT_EQ(result.out, "🚀 progress\n");
  EXPECT_EQ(result.err, "Error: " + *tree.handlerError + "\n" + kExecuteUsage + "\n");
  EXPECT_EQ(tree.calls, std::vector<std::string>{"execute x.hcl"});

  // A message that ends in a line break is followed by a blank line all the same.
  TestTree multiline;
  multiline.handlerError = "two\nlines\n";
  result = runTree(multiline.root, {"list"});
  EXPECT_EQ(result.err, "Error: two\nlines\n\n" +
                            std::string("Usage:\n  tolvar list [config-file] [flags]\n\n"
                                        "Flags:\n  -c, --config string   Configuration file path\n"
                                        "  -h, --help            help for list\n\n"));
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
      {{"help", "Execute", "list"}, "[`Execute` `list`]"},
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
      {{"execute"}, "execute"},
      {{"execute", "execute"}, "execute execute"},
      // The scan takes "1" as the value of -p; execute then reads -p as a bool: two positionals.
      {{"-p", "1", "execute", "a"}, ""},
      {{"--", "execute"}, ""},
      {{"validate", "list"}, "validate list"},
      {{"x.hcl", "list"}, ""},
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
  EXPECT_FALSE(runTree(tree.root, {"validate", "a"}).error);
  EXPECT_FALSE(runTree(tree.root, {"list", "b"}).error);
  EXPECT_EQ(tree.calls, (std::vector<std::string>{"validate a", "list b"}));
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
  EXPECT_EQ(*result.error, "unknown command \"" + longWord + "\" for \"tolvar\"");

  TestTree prefixTree;
  result = runTree(prefixTree.root, {"execute", "--" + longWord});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "unknown flag: --" + longWord);

  TestTree binaryTree;
  result = runTree(binaryTree.root, {"execute", "-t", binary});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->rfind("invalid argument \"\\x01\\x02", 0), 0u) << *result.error;
  EXPECT_EQ(result.error->find('\x01'), std::string::npos);

  TestTree shortTree;
  result = runTree(shortTree.root, {"execute", "-" + binary});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->rfind("unknown shorthand flag: '\\x01' in -\x01\x02", 0), 0u);

  std::vector<std::string> many(5000, "a.hcl");
  many.insert(many.begin(), "list");
  many.push_back(binary);
  TestTree manyTree;
  result = runTree(manyTree.root, many);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "accepts at most 1 arg(s), received 5001");

  std::vector<std::string> manyFlags(5000, "-pppp");
  manyFlags.insert(manyFlags.begin(), "execute");
  TestTree flagTree;
  EXPECT_FALSE(runTree(flagTree.root, manyFlags).error);
  EXPECT_TRUE(flagTree.parallel);

  TestTree helpTree;
  result = runTree(helpTree.root, {"help", binary, longWord});
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.err.rfind("Unknown help topic [\"\\x01", 0), 0u);
}

}  // namespace
}  // namespace cli
