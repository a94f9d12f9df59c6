// SPDX-License-Identifier: Apache-2.0
// List flags and flags with a fixed set of values: parsing, errors, help and completion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/completion.hpp"
#include "cli/test_tree.hpp"
#include "cli/value_reader.hpp"

namespace cli {
namespace {

using testing::runTree;

// A root with one command, "roll", that takes host patterns and a colour mode.
struct RollTree {
  // Targets of the two list flags and the choice flag; each run of the tree writes its flag values
  // here.
  std::vector<std::string> hosts;
  std::vector<std::string> skip;
  std::string color;
  // One entry per handler call: the positional argument, or an empty string when there is none.
  std::vector<std::string> calls;
  Command root, roll;

  RollTree() {
    root.use = "fleet";
    roll.use = "roll [file]";
    roll.shortDescription = "Roll out";
    roll.maxArgs = 1;
    roll.run = [this](Command&, const std::vector<std::string>& args) {
      calls.push_back(args.empty() ? "" : args[0]);
      return base::Status::success();
    };
    // --skip has no shorthand, given as 0.
    roll.addListFlag(hosts, "hosts", 'H', "Hosts to roll out to");
    roll.addListFlag(skip, "skip", 0, "Hosts to leave out");
    // The choices keep this order in help, errors and completion; auto is the default written to
    // color.
    roll.addChoiceFlag(color, "color", 0, {"auto", "always", "never"}, "auto", "When to colour");
    root.addCommand(roll);
  }
};

struct ListCase {
  std::vector<std::string> args;
  std::vector<std::string> hosts;
  std::vector<std::string> skip;
  std::string color;
};

TEST(ValueFlags, ListsAndChoices) {
  // Repeated list flags append, and each value is split by splitList. Commas inside brackets stay,
  // empty items and an empty value add nothing, and an unclosed or stray bracket stays in its
  // item. A shorthand can carry its value attached, and the last choice given wins.
  const std::vector<ListCase> cases = {
      {{"roll"}, {}, {}, "auto"},
      {{"roll", "-H", "web1"}, {"web1"}, {}, "auto"},
      {{"roll", "-H", "web1,db1", "--hosts=web2"}, {"web1", "db1", "web2"}, {}, "auto"},
      {{"roll", "-Hweb[1,3],db[01-02,7]"}, {"web[1,3]", "db[01-02,7]"}, {}, "auto"},
      {{"roll", "--hosts", "a,,b,", "-H", ""}, {"a", "b"}, {}, "auto"},
      {{"roll", "--hosts", "x[1,2"}, {"x[1,2"}, {}, "auto"},
      {{"roll", "--hosts", "a],b"}, {"a]", "b"}, {}, "auto"},
      {{"roll", "--hosts", "!web[1-3],&tag:role=web"}, {"!web[1-3]", "&tag:role=web"}, {}, "auto"},
      {{"roll", "--skip", "db1", "-H", "web*"}, {"web*"}, {"db1"}, "auto"},
      {{"roll", "--color", "never"}, {}, {}, "never"},
      {{"roll", "--color=always", "--color", "auto"}, {}, {}, "auto"},
  };
  for (const ListCase& c : cases) {
    RollTree tree;
    auto result = runTree(tree.root, c.args);
    std::string label = ::testing::PrintToString(c.args);
    // The message after << is built only when the assertion fails, that is only when error holds a
    // value.
    ASSERT_FALSE(result.error) << label << ": " << *result.error;
    EXPECT_EQ(tree.hosts, c.hosts) << label;
    EXPECT_EQ(tree.skip, c.skip) << label;
    EXPECT_EQ(tree.color, c.color) << label;
    // The handler runs exactly once, after all flags are read.
    EXPECT_EQ(tree.calls.size(), 1u) << label;
  }
}

TEST(ValueFlags, Errors) {
  // Choices match exactly and by case. An empty value after "=" is checked like any other value. A
  // missing value is worded differently for the long form and the shorthand form.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"roll", "--color", "blue"},
       R"(invalid argument "blue" for "--color" flag: must be one of: auto, always, never)"},
      {{"roll", "--color="},
       R"(invalid argument "" for "--color" flag: must be one of: auto, always, never)"},
      {{"roll", "--color", "Auto"},
       R"(invalid argument "Auto" for "--color" flag: must be one of: auto, always, never)"},
      {{"roll", "--color"}, "flag needs an argument: --color"},
      {{"roll", "-H"}, "flag needs an argument: 'H' in -H"},
  };
  for (const auto& [args, message] : cases) {
    RollTree tree;
    auto result = runTree(tree.root, args);
    std::string label = ::testing::PrintToString(args);
    ASSERT_TRUE(result.error) << label;
    EXPECT_EQ(*result.error, message) << label;
    // A flag error stops the run before the handler.
    EXPECT_TRUE(tree.calls.empty()) << label;
  }
}

TEST(ValueFlags, HelpShowsTypesAndValues) {
  RollTree tree;
  auto result = runTree(tree.root, {"roll", "--help"});
  // The type column shows a choice flag's values joined by "|", and "strings" for list flags; only
  // the choice flag prints a default, and it is quoted.
  EXPECT_EQ(result.out,
            "Roll out\n\n"
            "Usage:\n"
            "  fleet roll [file] [flags]\n\n"
            "Flags:\n"
            "      --color auto|always|never   When to colour (default \"auto\")\n"
            "  -h, --help                      help for roll\n"
            "  -H, --hosts strings             Hosts to roll out to\n"
            "      --skip strings              Hosts to leave out\n");
}

TEST(ValueFlags, CompletionOffersChoices) {
  struct Case {
    std::vector<std::string> before;
    std::string partial;
    std::string reply;
  };
  // After --color the choices are offered, filtered by the typed prefix, and each reply ends in a
  // directive line. Completions of "--color=" keep the flag prefix. List flags offer nothing. Once
  // the choice has a value, completion goes back to files for the positional argument.
  const std::vector<Case> cases = {
      {{"roll", "--color"}, "", "auto\nalways\nnever\n:words\n"},
      {{"roll", "--color"}, "a", "auto\nalways\n:words\n"},
      {{"roll", "--color"}, "x", ":words\n"},
      {{"roll"}, "--color=n", "--color=never\n:words\n"},
      {{"roll"}, "--hosts=w", ":none\n"},
      {{"roll", "-H"}, "", ":none\n"},
      {{"roll", "--color", "never"}, "", ":files\n"},
  };
  for (const Case& c : cases) {
    RollTree tree;
    std::string label = ::testing::PrintToString(c.before) + " " + c.partial;
    // renderCompletions writes the candidates one per line, followed by the directive.
    EXPECT_EQ(renderCompletions(complete(tree.root, c.before, c.partial)), c.reply) << label;
  }
}

TEST(ValueFlags, SplitList) {
  // Brackets nest, so a comma splits only at depth zero and "a[[1,2],3]" stays one item.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {",", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"n[1,2],m[3-4,6]", {"n[1,2]", "m[3-4,6]"}},
      {"a[[1,2],3]", {"a[[1,2],3]"}},
      {"a[1,2", {"a[1,2"}},
  };
  for (const auto& [text, items] : cases)
    EXPECT_EQ(splitList(text), items) << text;
}

}  // namespace
}  // namespace cli
