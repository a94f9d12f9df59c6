// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/completion.hpp"

namespace cli {
namespace {

// A flag whose value is optional: alone it takes its bare value, "=" gives another, and the
// next word is never its value. Help shows "[=string]"; completion goes on after it.
struct OptionalTree {
  Command root, sync;
  std::string config, label;
  OptionalTree() {
    root.use = "notes";
    sync.use = "sync [dir]";
    sync.shortDescription = "Sync notes";
    sync.maxArgs = 1;
    sync.run = [](Command&, const std::vector<std::string>&) { return base::Status::success(); };
    sync.addOptionalValueFlag(config, "config", 'c', "~/.notes", "Read settings from a file");
    sync.addStringFlag(label, "label", 'l', "", "Label");
    root.addCommand(sync);
  }
};

TEST(OptionalValueFlag, Grammar) {
  struct Case {
    std::vector<std::string> args;
    std::string config, positional;
  } cases[] = {
      {{}, "", ""},
      {{"--config"}, "~/.notes", ""},
      {{"--config", "dir"}, "~/.notes", "dir"},
      {{"--config=other"}, "other", ""},
      {{"--config="}, "", ""},
      {{"-c", "dir"}, "~/.notes", "dir"},
      {{"-c=x"}, "x", ""},
      {{"-cl", "y"}, "~/.notes", ""},
      {{"dir", "--config=a", "--config"}, "~/.notes", "dir"},
  };
  for (const Case& c : cases) {
    OptionalTree tree;
    auto positional = tree.sync.parseFlags(c.args);
    ASSERT_TRUE(positional) << positional.error().message();
    std::string joined;
    for (const auto& p : *positional)
      joined += p;
    EXPECT_EQ(tree.config, c.config) << ::testing::PrintToString(c.args);
    EXPECT_EQ(joined, c.positional) << ::testing::PrintToString(c.args);
  }
}

TEST(OptionalValueFlag, HelpAndCompletion) {
  OptionalTree tree;
  EXPECT_EQ(tree.sync.usageText(),
            "Usage:\n  notes sync [dir] [flags]\n\nFlags:\n"
            "  -c, --config[=string]   Read settings from a file\n"
            "  -l, --label string      Label\n");
  // After the flag alone, the next word is the positional argument, not the flag's value.
  EXPECT_EQ(complete(tree.root, {"sync", "--config"}, "").mode, CompletionMode::Files);
  EXPECT_EQ(complete(tree.root, {"sync", "dir", "--config"}, "").mode, CompletionMode::None);
  EXPECT_EQ(complete(tree.root, {"sync", "dir", "-c"}, "").mode, CompletionMode::None);
  EXPECT_EQ(complete(tree.root, {"sync", "dir", "-l"}, "").mode, CompletionMode::Files);
}

}  // namespace
}  // namespace cli
