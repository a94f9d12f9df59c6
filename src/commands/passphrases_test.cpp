// SPDX-License-Identifier: Apache-2.0
#include "commands/passphrases.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace commands {
namespace {

// Each test works in a fresh directory under the system temp directory, named after the process
// id, and makes it the current one. The relative key paths the servers name ("locked", "pem",
// "plain", "gone") therefore resolve to the files SetUp creates there.
class LockedKeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("passphrases_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    previous_ = std::filesystem::current_path();
    // The working directory belongs to the whole process, so TearDown must restore it for the
    // tests that run after this one.
    std::filesystem::current_path(dir_);
    // Two protected kinds, one plain key, and a path to nothing.
    ASSERT_EQ(std::system("ssh-keygen -q -t ed25519 -N secret -f locked </dev/null >/dev/null && "
                          "ssh-keygen -q -t ecdsa -m PEM -N secret -f pem </dev/null >/dev/null && "
                          "ssh-keygen -q -t ed25519 -N '' -f plain </dev/null >/dev/null"),
              0);
  }
  // The directory is left before it is removed, so the process never stays in a deleted working
  // directory.
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, previous_;
};

// Only the name and key path are set; host and user stay empty, and nothing validates this
// configuration.
config::Server server(std::string name, std::string keyFile) {
  config::Server s;
  s.Name = std::move(name);
  s.KeyFile = std::move(keyFile);
  return s;
}

// Every action has the same name and command; only its server list differs between cases.
config::Action action(std::vector<std::string> servers) {
  config::Action a;
  a.Name = "a";
  a.Command = "true";
  a.Servers = std::move(servers);
  return a;
}

// Flattens the result so that each case compares against one string, as "path: server server;" per
// file. For example, the first case gives "locked: w3 w1;pem: w2;".
std::string listed(const std::vector<LockedKeyFile>& files) {
  std::string out;
  for (const auto& file : files) {
    out += file.path + ":";
    for (const auto& name : file.servers)
      out += " " + name;
    out += ";";
  }
  return out;
}

// Only protected files that an action reaches count, each once with its servers in order of
// first use; the actions after one whose servers cannot be found are not looked at.
TEST_F(LockedKeyFilesTest, ProtectedFilesTheActionsUse) {
  config::Config config;
  // w1 and w3 share "locked", and w2 and idle share "pem". p has an unprotected key, g names a
  // file that does not exist, and n has no key file.
  for (auto [name, key] : {std::pair{"w1", "locked"},
                           {"w2", "pem"},
                           {"w3", "locked"},
                           {"p", "plain"},
                           {"g", "gone"},
                           {"n", ""},
                           {"idle", "pem"}})
    config.Servers.push_back(server(name, key));
  // Traced through the first case: w3 reaches "locked" first, and p, g and n add nothing. Then w2
  // adds "pem", and w1 joins "locked", while w3 is not listed twice. The server idle is never
  // reached. In the third case, "missing" ends the walk, so w2 is never looked at.
  struct Case {
    std::vector<std::vector<std::string>> actions;
    std::string files;
  } cases[] = {
      {{{"w3", "p", "g", "n"}, {"w2", "w1", "w3", "w3"}}, "locked: w3 w1;pem: w2;"},
      {{{"p", "g"}}, ""},
      {{{"w1"}, {"missing"}, {"w2"}}, "locked: w1;"},
  };
  // Servers stay the same across cases; only the actions are replaced.
  for (const auto& c : cases) {
    config.Actions.clear();
    for (const auto& servers : c.actions)
      config.Actions.push_back(action(servers));
    EXPECT_EQ(listed(lockedKeyFiles(config)), c.files);
  }
}

}  // namespace
}  // namespace commands
