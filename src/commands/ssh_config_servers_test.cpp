// SPDX-License-Identifier: Apache-2.0
#include "commands/ssh_config_servers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace commands {
namespace {

// The server as completed, in one line.
std::string completed(const std::string& sshConfig, config::Server server) {
  // The home directory does not exist, so no default key file is found, and id= lists only files
  // the ssh_config names. "zoe" is the local user that every fallback takes.
  const ssh_config::Local local{"/nonexistent-home", "zoe"};
  auto parsed = ssh_config::SshConfig::parse(sshConfig, "cfg", local);
  // A config that fails to parse becomes a string, so it shows up as a mismatch in the table.
  if (!parsed)
    return "parse error: " + parsed.error().message();
  config::Config config;
  config.Servers.push_back(std::move(server));
  completeServers(config, **parsed, local);
  const config::Server& s = config.Servers.front();
  // Each case's expected text follows this layout: user@host:port, each hop as
  // name(user@host:port), the key files, the agent flags, then the reason for being unreachable.
  // Parts the server lacks are left out, so the empty config gives "zoe@db:22 agent".
  std::string out = s.User + "@" + s.Host + ":" + std::to_string(s.Port);
  for (const auto& hop : s.Hops)
    out +=
        " hop=" + hop.Name + "(" + hop.User + "@" + hop.Host + ":" + std::to_string(hop.Port) + ")";
  for (const auto& f : s.IdentityFiles)
    out += " id=" + f;
  if (s.Agent)
    out += " agent";
  if (!s.AgentSocket.empty())
    out += "=" + s.AgentSocket;
  if (s.AgentIdentitiesOnly)
    out += " (files' keys only)";
  if (!s.Unreachable.empty())
    out += " unreachable: " + s.Unreachable;
  return out;
}

// The host starts as the name, and an empty user and port 0 mean "not given", so the file and then
// the fallbacks fill them.
config::Server named(std::string name, std::string user = "", int64_t port = 0) {
  config::Server s;
  s.Name = name;
  s.Host = std::move(name);
  s.User = std::move(user);
  s.Port = port;
  return s;
}

// The server block's own values win; the file's fill the rest; then the local user and 22.
// Jump chains resolve hop by hop through the same file: only the first hop's own ProxyJump
// applies, and one naming the host itself is no hop.
TEST(CompleteServers, Table) {
  // web1 matches "Host web*", whose %h becomes web1, and also "Host * !bastion", which adds the
  // bastion hop. That hop takes port 2222 from its own block and user zoe by fallback. bastion
  // itself is excluded from the last block, so it gets no hop.
  const std::string fleet =
      "Host web*\n  HostName 10.0.0.%h\n  User deploy\n  IdentityFile /k/web\n"
      "Host bastion\n  HostName 203.0.113.1\n  Port 2222\n"
      "Host inner\n  ProxyJump outer\n"
      "Host * !bastion\n  ProxyJump bastion\n";
  // In the ops@inner case, the first hop's own ProxyJump (outer) is dialled before it. A hop
  // written with a port keeps that port in its name.
  const struct {
    std::string sshConfig;
    config::Server server;
    std::string expected;
  } cases[] = {
      {"", named("db"), "zoe@db:22 agent"},
      {fleet, named("web1"),
       "deploy@10.0.0.web1:22 hop=bastion(zoe@203.0.113.1:2222) id=/k/web agent"},
      {fleet, named("web1", "root", 2200),
       "root@10.0.0.web1:2200 hop=bastion(zoe@203.0.113.1:2222) id=/k/web agent"},
      {fleet, named("bastion"), "zoe@203.0.113.1:2222 agent"},
      {"Host db\n  ProxyJump ops@inner:2200,last\nHost inner\n  ProxyJump outer\n", named("db"),
       "zoe@db:22 hop=outer(zoe@outer:22) hop=ops@inner:2200(ops@inner:2200) "
       "hop=last(zoe@last:22) agent"},
      {"Host *\n  ProxyJump bastion\n  IdentitiesOnly yes\n", named("bastion"),
       "zoe@bastion:22 agent (files' keys only)"},
      {"Host a\n  ProxyJump b\nHost b\n  ProxyJump a\n", named("a"),
       "zoe@a:22 agent unreachable: jump host b: ProxyJump chain longer than 16 hops (a loop?)"},
      {"Host db\n  ProxyCommand nc %h %p\n", named("db"),
       "zoe@db:22 unreachable: cfg line 2: ProxyCommand is not supported: tolvar runs no local "
       "commands; use ProxyJump"},
      {"Host *\n  IdentityAgent none\n", named("db"), "zoe@db:22"},
      {"Host *\n  IdentityAgent ~/a.sock\n", named("db"),
       "zoe@db:22 agent=/nonexistent-home/a.sock"},
      {"Host *\n  IdentityAgent SSH_AUTH_SOCK\n", named("db"), "zoe@db:22 agent"},
      {"Host *\n  IdentitiesOnly yes\n  IdentityFile /k\n", named("db"),
       "zoe@db:22 id=/k agent (files' keys only)"},
  };
  // In the a/b loop, each nested lookup adds one to the depth, and the lookup at depth 16 fails,
  // naming b. The server still gets its user, port and agent values; streaming the config names
  // the failing case.
  for (const auto& c : cases)
    EXPECT_EQ(completed(c.sshConfig, c.server), c.expected) << c.sshConfig;
}

}  // namespace
}  // namespace commands
