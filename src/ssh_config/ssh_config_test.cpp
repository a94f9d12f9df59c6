// SPDX-License-Identifier: Apache-2.0
#include "ssh_config/ssh_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ssh_config {
namespace {

const Local kLocal{"/home/zoe", "zoe"};

// What a lookup gave, in one line: the fields a case checks, or the failure.
std::string summary(const base::Result<HostConfig>& found) {
  if (!found)
    return "error: " + found.error().message();
  const HostConfig& c = *found;
  std::string out = "host=" + c.hostName;
  if (c.port)
    out += " port=" + std::to_string(*c.port);
  if (c.user)
    out += " user=" + *c.user;
  for (const auto& f : c.identityFiles)
    out += " id=" + f;
  if (c.identitiesOnly)
    out += " only";
  if (c.identityAgent)
    out += " agent=" + *c.identityAgent;
  for (const auto& hop : c.proxyJump)
    out += " jump=" + hop.user + "@" + hop.host + ":" + std::to_string(hop.port);
  for (const auto& f : c.userKnownHostsFiles)
    out += " known=" + f;
  for (const auto& f : c.globalKnownHostsFiles)
    out += " global=" + f;
  if (c.connectTimeout)
    out += " timeout=" + std::to_string(*c.connectTimeout);
  return out;
}

std::string lookup(const std::string& text, const std::string& host, const std::string& user = "") {
  auto config = SshConfig::parse(text, "cfg", kLocal);
  if (!config)
    return "parse error: " + config.error().message();
  return summary((*config)->lookup(host, user));
}

struct Case {
  const char* text;
  const char* host;
  const char* user;
  const char* expected;
};

// Lookups as OpenSSH would resolve them: patterns, negation, several per line, the first value
// of a keyword wins while IdentityFile accumulates, Match criteria, quoting, "=", tokens.
TEST(SshConfigLookup, Table) {
  const Case cases[] = {
      // Host patterns: "*", "?", several on a line, "!" vetoes; case-blind.
      {"Host web*\n  Port 2222\n", "web01", "", "host=web01 port=2222"},
      {"Host web?\n  Port 2222\n", "web10", "", "host=web10"},
      {"Host db1 web1\n  Port 2\n", "web1", "", "host=web1 port=2"},
      {"Host * !bastion\n  ProxyJump bastion\n", "bastion", "", "host=bastion"},
      {"Host * !bastion\n  ProxyJump bastion\n", "web", "", "host=web jump=@bastion:0"},
      {"HOST WEB\n  hostname 10.0.0.1\n", "web", "", "host=10.0.0.1"},
      // The first value wins; IdentityFile accumulates across blocks; lines before any Host
      // apply to all.
      {"Port 1\nHost web\n  Port 2\n  User a\nHost *\n  User b\n  Port 3\n", "web", "",
       "host=web port=1 user=a"},
      {"Host web\n  IdentityFile ~/.ssh/web\nHost *\n  IdentityFile /k/all\n", "web", "",
       "host=web id=/home/zoe/.ssh/web id=/k/all"},
      // "=" or blanks, quotes, comments.
      {"Host=web\nPort=2200\nUser = \"a b\"\n", "web", "", "host=web port=2200 user=a b"},
      {"Host web\n  IdentityFile \"/keys/my key\" # the key\n", "web", "",
       "host=web id=/keys/my key"},
      {"# only a comment\n\n  \t\nHost web\n", "web", "", "host=web"},
      // Tokens: HostName's %h; IdentityFile's %d %u %h %r %%; the server's user wins for %r.
      {"Host *\n  HostName %h.example.com\n", "web", "", "host=web.example.com"},
      {"Host web\n  HostName 10.1.1.1\n  User ops\n  IdentityFile %d/%u/%h/%r/%%\n", "web", "",
       "host=10.1.1.1 user=ops id=/home/zoe/zoe/10.1.1.1/ops/%"},
      {"Host web\n  User ops\n  IdentityFile /k/%r\n", "web", "deploy", "host=web id=/k/deploy"},
      {"Host web\n  IdentityFile /k/%z\n", "web", "",
       "error: cfg line 2: unknown token %z in /k/%z"},
      // Match host (after HostName), originalhost, user, all, negation.
      {"Host web\n  HostName 10.0.0.5\nMatch host 10.0.0.*\n  Port 7\n", "web", "",
       "host=10.0.0.5 port=7"},
      {"Match originalhost web\n  Port 7\n", "web", "", "host=web port=7"},
      {"Match user deploy\n  Port 7\n", "web", "deploy", "host=web port=7"},
      {"Match user deploy\n  Port 7\n", "web", "", "host=web"},
      {"Match !user deploy\n  Port 7\n", "web", "", "host=web port=7"},
      {"Host web\n  User deploy\nMatch user deploy\n  Port 7\n", "web", "",
       "host=web port=7 user=deploy"},
      {"Host other\n  Port 1\nMatch all\n  Port 8\n", "web", "", "host=web port=8"},
      {"Match host web,!db*\n  Port 9\n", "db1", "", "host=db1"},
      // Keywords we apply, in their forms.
      {"Host web\n  IdentitiesOnly yes\n  IdentityAgent none\n  ConnectTimeout 5\n", "web", "",
       "host=web only agent=none timeout=5"},
      {"Host web\n  IdentityAgent ~/agent.sock\n", "web", "",
       "host=web agent=/home/zoe/agent.sock"},
      {"Host web\n  IdentityAgent %d/agents/%r@%h.sock\nHost *\n  IdentityAgent none\n", "web",
       "deploy", "host=web agent=/home/zoe/agents/deploy@web.sock"},
      {"Host web\n  IdentityAgent SSH_AUTH_SOCK\nHost *\n  IdentityAgent none\n", "web", "",
       "host=web"},
      {"Host web\n  ProxyJump a@b1:2200,[::1]:22,c\n", "web", "",
       "host=web jump=a@b1:2200 jump=@::1:22 jump=@c:0"},
      {"Host web\n  ProxyJump none\nHost *\n  ProxyJump b\n", "web", "", "host=web"},
      {"Host web\n  UserKnownHostsFile ~/k1 /k2\n  GlobalKnownHostsFile /etc/k\n", "web", "",
       "host=web known=/home/zoe/k1 known=/k2 global=/etc/k"},
      // Keywords we do not apply are ignored, StrictHostKeyChecking among them.
      {"Host web\n  ForwardAgent yes\n  StrictHostKeyChecking no\n  Ciphers aes128-ctr\n", "web",
       "", "host=web"},
      // What would run local commands fails the hosts it applies to, and only those.
      {"Host web\n  ProxyCommand ssh -W %h:%p b\n", "web", "",
       "error: cfg line 2: ProxyCommand is not supported: tolvar runs no local commands; use "
       "ProxyJump"},
      {"Host web\n  ProxyCommand ssh -W %h:%p b\n", "db", "", "host=db"},
      {"Host web\n  ProxyJump b\n  ProxyCommand nc %h %p\n", "web", "", "host=web jump=@b:0"},
      {"Match host web exec \"test -f /x\"\n  Port 1\n", "web", "",
       "error: cfg line 1: Match exec is not supported: tolvar runs no local commands"},
      {"Match host web exec \"test -f /x\"\n  Port 1\n", "db", "", "host=db"},
      // Malformed lines fail the whole file, naming the line.
      {"Host web\n  Port\n", "web", "", "parse error: cfg line 2: missing argument for Port"},
      {"Host web\n  User \"open\n", "web", "", "parse error: cfg line 2: unbalanced quotes"},
      {"Match color red\n", "web", "",
       "parse error: cfg line 1: unsupported Match criterion color"},
      {"Host web\n  Port 99999\n", "web", "", "error: cfg line 2: bad port 99999"},
      {"Host web\n  ProxyJump b:x\n", "web", "",
       "error: cfg line 2: bad port in ProxyJump hop b:x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lookup(c.text, c.host, c.user), c.expected) << c.text;
}

// StrictHostKeyChecking that would weaken our checks is noticed (to be told once), never obeyed.
TEST(SshConfigParse, NoticesWeakHostKeyChecking) {
  const std::pair<const char*, bool> cases[] = {
      {"StrictHostKeyChecking no\n", true},
      {"Host x\n  StrictHostKeyChecking accept-new\n", true},
      {"StrictHostKeyChecking=off\n", true},
      {"StrictHostKeyChecking yes\n", false},
      {"StrictHostKeyChecking ask\n", false},
  };
  for (const auto& [text, weak] : cases) {
    auto config = SshConfig::parse(text, "cfg", kLocal);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)->weakensHostKeyChecking(), weak) << text;
  }
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvar-ssh-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    std::filesystem::create_directories(home_ + "/.ssh/config.d");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(home_ + "/" + name) << text;
  }
  std::string home_;
};

// Include takes globs relative to ~/.ssh, in name order, where it stands; inside a Host block
// it applies only to that block's hosts. A missing named file is an error, a missing default
// one is not.
TEST_F(TempHome, IncludeAndRead) {
  write(".ssh/config.d/20-web", "Host web\n  Port 2020\n  IdentityFile /k/20\n");
  write(".ssh/config.d/10-web", "Host web\n  IdentityFile /k/10\n");
  write(".ssh/config.d/.hidden", "Host web\n  Port 1\n");
  write(".ssh/db", "Port 3333\n");
  write(".ssh/config",
        "Include config.d/*\nHost db*\n  Include db\nHost *\n  Port 22\n  User ops\n");
  const Local local{home_, "zoe"};
  auto config = SshConfig::read(home_ + "/.ssh/config", true, local);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(summary((*config)->lookup("web", "")), "host=web port=2020 user=ops id=/k/10 id=/k/20");
  EXPECT_EQ(summary((*config)->lookup("db1", "")), "host=db1 port=3333 user=ops");
  EXPECT_EQ(summary((*config)->lookup("cache", "")), "host=cache port=22 user=ops");

  auto missingDefault = SshConfig::read(home_ + "/none", false, local);
  ASSERT_TRUE(missingDefault);
  EXPECT_EQ(summary((*missingDefault)->lookup("web", "")), "host=web");
  auto missingNamed = SshConfig::read(home_ + "/none", true, local);
  ASSERT_FALSE(missingNamed);
  EXPECT_EQ(missingNamed.error().message(),
            "cannot read the ssh_config file: open " + home_ + "/none: no such file or directory");

  write(".ssh/loop", "Include loop\n");
  auto loop = SshConfig::parse("Include loop\n", "cfg", local);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message().find("Include nested more than 16 deep"), std::string::npos);
}

}  // namespace
}  // namespace ssh_config
