// SPDX-License-Identifier: Apache-2.0
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace config {
namespace {

// Builds a server that passes every per-server check: name, host, user and a key file. Each case
// then changes only the field it tests. Passing an empty `key` leaves the server with no
// credential at all.
Server server(std::string name, std::string key = "id") {
  Server s;
  s.Name = std::move(name);
  s.Host = "192.0.2.10";
  s.User = "ops";
  s.KeyFile = std::move(key);
  return s;
}

// The default command "true" satisfies the command-or-script check, so an action built here is
// valid unless a case empties or adds to it.
Action action(std::string name, std::string command = "true") {
  Action a;
  a.Name = std::move(name);
  a.Command = std::move(command);
  return a;
}

// Takes the config by value because validateConfig rewrites it in place (see the port test) and
// the case tables are const. The returned status becomes a plain string, empty on success, so each
// case compares one value.
std::string validationMessage(Config config) {
  base::Status status = validateConfig(config);
  return status ? "" : status.error().message();
}

// Servers are checked before actions, each record in file order, and the first failure wins.
TEST(ValidateConfig, ReportsTheFirstFailingCheck) {
  // noHost and noUser are both named "a" and noCredential is "b". With {noUser, noCredential}, the
  // expected error names a, so the servers are checked in file order. With {server("a"),
  // noCredential} plus an empty-named action, the expected error names b, so servers are checked
  // before actions.
  auto noHost = server("a");
  noHost.Host = "";
  auto noUser = server("a");
  noUser.User = "";
  auto noCredential = server("b", "");
  auto both = action("x");
  both.Script = "run.sh";
  auto agentOnly = server("c", "");
  agentOnly.Agent = true;
  // An empty message means the config passes. The last two cases show that a server and an action
  // may share a name, and that `Agent` alone counts as a credential.
  struct Case {
    Config config;
    std::string message;
  } cases[] = {
      {{}, "at least one server must be defined"},
      {{{server("")}, {}}, "server name cannot be empty"},
      {{{noHost}, {}}, "server host cannot be empty for server a"},
      {{{noUser, noCredential}, {}}, "server user cannot be empty for server a"},
      {{{server("a"), noCredential}, {}},
       "either password or key_file must be specified for server b"},
      {{{server("web1"), server("web1")}, {}}, "duplicate server name: web1"},
      {{{server("a")}, {action("")}}, "action name cannot be empty"},
      {{{server("a")}, {action("x", "")}},
       "either command or script must be specified for action x"},
      {{{server("a")}, {both}}, "cannot specify both command and script for action x"},
      {{{server("a")}, {action("deploy"), action("deploy")}}, "duplicate action name: deploy"},
      {{{server("a"), noCredential}, {action("")}},
       "either password or key_file must be specified for server b"},
      {{{server("deploy")}, {action("deploy")}}, ""},
      {{{agentOnly}, {action("x")}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validationMessage(c.config), c.message);
}

// A valid server whose Jump names another server; the jump target must be defined in the same
// config for validation to pass.
Server behind(std::string name, std::string jump) {
  Server s = server(std::move(name));
  s.Jump = std::move(jump);
  return s;
}

// A jump names a server of the file, and following jumps ends at a server without one; these
// checks come after every server's own.
TEST(ValidateConfig, JumpsNameServersAndNeverLoop) {
  auto noCredential = server("z", "");
  // Chains of any length and jump hosts shared by several servers pass. Names must match exactly,
  // so B1 is not b1. In the four-server loop, web1 only leads into the cycle and is left out of
  // the message, which starts at a. In the last case, z's own credential error wins over web1's
  // undefined jump.
  struct Case {
    std::deque<Server> servers;
    std::string message;
  } cases[] = {
      {{behind("web1", "b1"), server("b1")}, ""},
      {{behind("web1", "b2"), behind("b2", "b1"), behind("b3", "b2"), server("b1")}, ""},
      {{behind("web1", "b1"), behind("web2", "b1"), server("b1")}, ""},
      {{server("b1"), behind("web1", "bastion")},
       "jump host bastion of server web1 is not a defined server"},
      {{behind("web1", "B1"), server("b1")}, "jump host B1 of server web1 is not a defined server"},
      {{behind("a", "a")}, "jump hosts form a loop: a -> a"},
      {{behind("web1", "a"), behind("a", "b"), behind("b", "c"), behind("c", "a")},
       "jump hosts form a loop: a -> b -> c -> a"},
      {{behind("web1", "b1"), noCredential},
       "either password or key_file must be specified for server z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validationMessage({c.servers, {}}), c.message);
}

// Port 0 (or absent) becomes 22; every other value, even out of range, stays.
TEST(ValidateConfig, DefaultsPortZeroTo22) {
  Config config{{server("a"), server("b"), server("c")}, {}};
  config.Servers[1].Port = 2222;
  // 70000 lies above the TCP port range, yet validation neither rejects nor clamps it.
  config.Servers[2].Port = 70000;
  ASSERT_TRUE(validateConfig(config).ok());
  EXPECT_EQ(config.Servers[0].Port, 22);
  EXPECT_EQ(config.Servers[1].Port, 2222);
  EXPECT_EQ(config.Servers[2].Port, 70000);
}

// A blank is not empty.
TEST(ValidateConfig, BlankTextIsNotEmpty) {
  auto blank = server("a");
  blank.Host = " ";
  EXPECT_EQ(validationMessage({{blank}, {}}), "");
}

// Joins the selected names with commas, or prefixes the error with "error: ". This lets selections
// and failures share one expected string; an empty selection gives "".
std::string names(const base::Result<std::vector<const Server*>>& result) {
  if (!result)
    return "error: " + result.error().message();
  std::string out;
  for (const Server* s : *result)
    out += (out.empty() ? "" : ",") + s->Name;
  return out;
}

// By name (list order, duplicates kept), else by tag (file order, non-empty value), else all.
TEST(GetServersForAction, SelectsByNameThenTagThenAll) {
  Config config{{server("a"), server("b"), server("c")}, {}};
  // c's "web" tag has an empty value, so selecting "web" leaves c out. b's "flag" with value
  // "false" still selects b, because only emptiness counts, not the text.
  config.Servers[0].Tags = {{"db", "yes"}};
  config.Servers[1].Tags = {{"web", "1"}, {"db", "1"}, {"flag", "false"}};
  config.Servers[2].Tags = {{"web", ""}};
  // Names win even when tags are set, so {"b"} with tag "nothing" gives b. Only the first unknown
  // name is reported ("x", not "y"). Names and tag keys are case-sensitive. Tags "web" and "db"
  // give each matching server once, in file order. A tag no server has selects nothing, not all
  // servers.
  struct Case {
    std::vector<std::string> servers, tags;
    std::string selected;
  } cases[] = {
      {{"c", "a"}, {}, "c,a"},
      {{"a", "a"}, {}, "a,a"},
      {{"a", "x", "y"}, {}, "error: server 'x' not found for action 'act'"},
      {{"A"}, {}, "error: server 'A' not found for action 'act'"},
      {{"b"}, {"nothing"}, "b"},
      {{}, {"web", "db"}, "a,b"},
      {{}, {"flag"}, "b"},
      {{}, {"Web"}, ""},
      {{}, {"none"}, ""},
      {{}, {}, "a,b,c"},
  };
  for (const auto& c : cases) {
    // A fresh action per case, named "act" because that is the name the not-found message reports.
    Action act = action("act");
    act.Servers = c.servers;
    act.Tags = c.tags;
    EXPECT_EQ(names(getServersForAction(act, config)), c.selected);
  }
}

// Each test gets its own temporary directory as the working directory. Relative file names then
// appear in messages as written (servers.hcl:1,...), and tests never see each other's files.
class ParseConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique across concurrent test processes
    // and across this fixture's tests.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The working directory goes back first, so the test's directory is no longer current when it
    // is removed.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  std::string load(const std::string& text, const std::string& name = "servers.hcl") {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before parseConfig reads it.
    std::ofstream(name) << text;
    auto result = parseConfig(name);
    return result ? "" : result.error().message();
  }
  std::filesystem::path dir_, previous_;
};

// Each stage wraps its own failure: parse, decode, validation.
TEST_F(ParseConfigTest, WrapsEachStageFailure) {
  // The prefix names the stage. "failed to parse HCL file" covers syntax and encoding, "failed to
  // decode configuration" covers unknown blocks, missing or misspelt arguments and wrong types,
  // and "configuration validation failed" covers validateConfig's checks. In the fourth case, the
  // parse error is reported although server "b" would also fail decoding, so parsing runs before
  // decoding.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "configuration validation failed: at least one server must be defined"},
      {"\xef\xbb\xbfxserver \"a\" {}\n",
       "failed to decode configuration: servers.hcl:1,1-8: Unsupported block type; Blocks of "
       "type \"xserver\" are not expected here. Did you mean \"server\"?"},
      {"server \"web1\" {\n  user = \"ops\"\n  password = \"x\"\n}\n",
       "failed to decode configuration: servers.hcl:1,15-15: Missing required argument; The "
       "argument \"host\" is required, but no definition was found."},
      {"server \"a\" {\n  host = \"h\"\n  host = \"h\"\n}\nserver \"b\" {\n}\n",
       "failed to parse HCL file: servers.hcl:3,3-7: Attribute redefined; The argument \"host\" "
       "was already set at servers.hcl:2,3-7. Each argument may be set only once."},
      {"server \"web1\" {\n  host = \"h\"\n  user = \"u\"\n  key_file = \"k\"\n}\n"
       "server \"web1\" {\n  host = \"h\"\n  user = \"u\"\n  key_file = \"k\"\n}\n",
       "configuration validation failed: duplicate server name: web1"},
      {"server \"a\" {\n  host = \"h\"\n  user = \"u\"\n  key_file = \"k\"\n  jmup = \"b\"\n}\n",
       "failed to decode configuration: servers.hcl:5,3-7: Unsupported argument; An argument "
       "named \"jmup\" is not expected here. Did you mean \"jump\"?"},
      {"server \"a\" {\n  host = \"h\"\n  user = \"u\"\n  key_file = \"k\"\n  jump = [\"b\"]\n}\n",
       "failed to decode configuration: servers.hcl:5,10-11: Unsuitable value type; Unsuitable "
       "value: string required"},
      {"server \"a\" {\n  host = \"h\"\n  user = \"u\"\n  key_file = \"k\"\n  jump = \"b\"\n}\n",
       "configuration validation failed: jump host b of server a is not a defined server"},
      // Saved by PowerShell 5.1's `>`: UTF-16 with its byte order mark.
      {std::string("\xff\xfes\0e\0r\0v\0e\0r\0 \0", 16),
       "failed to parse HCL file: servers.hcl:1,1-1: Invalid character encoding; The file is "
       "encoded in UTF-16 (little-endian); save it as UTF-8."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(load(c.text), c.message) << c.text;
}

TEST_F(ParseConfigTest, MissingFileIsAReadFailure) {
  // The fixture's fresh directory is empty, so "gone.hcl" cannot exist there.
  auto result = parseConfig("gone.hcl");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to parse HCL file: <no location>: Failed to read file; The configuration file "
            "\"gone.hcl\" could not be read.");
}

// Blocks land in file order per kind; absent attributes keep their defaults.
TEST_F(ParseConfigTest, DecodesRecordsInFileOrder) {
  // Both kinds of block interleave, and labels may be bare words. Values of other types are
  // converted to what each field needs: the number 10 becomes "10", "90" becomes 90, "1" becomes
  // true, and a null tags map becomes empty.
  std::ofstream("c.hcl") << R"(action "first" {
  command = "uptime"
}
server "web1" {
  host     = "192.0.2.10"
  user     = "deploy"
  key_file = "keys/web1"
  tags     = { web = "yes", primary = true }
}
action second {
  description = "Clean"
  script      = "clean.sh"
  servers     = ["web1", 2]
  tags        = null
  timeout     = "90"
  parallel    = "1"
}
server db1 {
  host     = 10
  port     = 20 + 2
  user     = "admin"
  password = "pw"
  jump     = "web1"
}
)";
  auto result = parseConfig("c.hcl");
  ASSERT_TRUE(result) << result.error().message();
  const Config& config = *result;
  ASSERT_EQ(config.Servers.size(), 2u);
  EXPECT_EQ(config.Servers[0].Name, "web1");
  EXPECT_EQ(config.Servers[0].Port, 22);
  EXPECT_EQ(config.Servers[0].KeyFile, "keys/web1");
  // Tag pairs come back ordered by key rather than as written (web came first), and the bool true
  // becomes the text "true".
  EXPECT_EQ(config.Servers[0].Tags, (std::vector<std::pair<std::string, std::string>>{
                                        {"primary", "true"}, {"web", "yes"}}));
  EXPECT_EQ(config.Servers[1].Name, "db1");
  EXPECT_EQ(config.Servers[1].Host, "10");
  EXPECT_EQ(config.Servers[1].Port, 22);
  EXPECT_EQ(config.Servers[1].Password, "pw");
  EXPECT_EQ(config.Servers[0].Jump, "");
  EXPECT_EQ(config.Servers[1].Jump, "web1");
  ASSERT_EQ(config.Actions.size(), 2u);
  EXPECT_EQ(config.Actions[0].Name, "first");
  EXPECT_EQ(config.Actions[0].Description, "");
  EXPECT_FALSE(config.Actions[0].Parallel);
  EXPECT_EQ(config.Actions[1].Script, "clean.sh");
  // A number inside the servers list becomes its text, "2".
  EXPECT_EQ(config.Actions[1].Servers, (std::vector<std::string>{"web1", "2"}));
  EXPECT_TRUE(config.Actions[1].Tags.empty());
  EXPECT_EQ(config.Actions[1].Timeout, 90);
  EXPECT_TRUE(config.Actions[1].Parallel);
}

// `agent` is an optional bool: decoded and type-checked like the others, a credential of its
// own, and a candidate of the suggestions for a misspelt attribute.
TEST_F(ParseConfigTest, AgentAttribute) {
  // A server with host and user but no credential; each body adds what the case tests, and the
  // closing brace is appended when the file is written.
  const std::string head = "server \"a\" {\n  host = \"h\"\n  user = \"u\"\n";
  struct Case {
    std::string body, message;
    bool agent;
  } cases[] = {
      {"  agent = true\n", "", true},
      {"  agent = false\n  password = \"p\"\n", "", false},
      {"  key_file = \"k\"\n", "", false},
      {"  agent = \"true\"\n", "", true},
      {"  agent = false\n",
       "configuration validation failed: either password or key_file must be specified for "
       "server a",
       false},
      {"  agent = \"yes\"\n",
       "failed to decode configuration: servers.hcl:4,12-15: Unsuitable value type; Unsuitable "
       "value: a bool is required",
       false},
      {"  agnet = true\n",
       "failed to decode configuration: servers.hcl:4,3-8: Unsupported argument; An argument "
       "named \"agnet\" is not expected here. Did you mean \"agent\"?",
       false},
  };
  for (const auto& c : cases) {
    // Rewrites the same file for every case; the temporary stream closes before parseConfig runs.
    std::ofstream("servers.hcl") << head + c.body + "}\n";
    auto result = parseConfig("servers.hcl");
    EXPECT_EQ(result ? "" : result.error().message(), c.message) << c.body;
    // Agent is checked only on success, since a failed result holds no Servers.
    if (result)
      EXPECT_EQ(result->Servers[0].Agent, c.agent) << c.body;
  }
}

// Key and script paths that start with "~/" (or are "~") start at the home directory; others
// are kept as written.
TEST_F(ParseConfigTest, HomeInKeyAndScriptPaths) {
  const char* saved = std::getenv("HOME");
  // HOME is copied here because setenv may reuse the storage that getenv returned.
  const std::string old = saved != nullptr ? saved : "";
  // A fixed HOME makes each expanded path predictable.
  ASSERT_EQ(setenv("HOME", "/home/ops", 1), 0);
  std::ofstream("servers.hcl") << R"(
server "a" {
  host     = "h"
  user     = "u"
  key_file = "~/.ssh/id_ed25519"
}
server "b" {
  host     = "h"
  user     = "u"
  key_file = "keys/~/id"
}
action "one" {
  script = "~/deploy.sh"
}
action "two" {
  script = "~ops/deploy.sh"
}
)";
  auto result = parseConfig("servers.hcl");
  // HOME is restored before any ASSERT below can end the test early and skip the restoring.
  if (saved != nullptr)
    setenv("HOME", old.c_str(), 1);
  else
    unsetenv("HOME");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Servers[0].KeyFile, "/home/ops/.ssh/id_ed25519");
  // Only a leading "~/" is expanded. A "~/" inside the path stays, as does "~" followed by a user
  // name (see the last expectation).
  EXPECT_EQ(result->Servers[1].KeyFile, "keys/~/id");
  EXPECT_EQ(result->Actions[0].Script, "/home/ops/deploy.sh");
  EXPECT_EQ(result->Actions[1].Script, "~ops/deploy.sh");
}

}  // namespace
}  // namespace config
