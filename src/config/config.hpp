// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace config {

/// A jump host that the user's ssh_config names rather than a `server` block.
struct Hop {
  std::string Name;  // as the ProxyJump line wrote it
  std::string Host;
  int64_t Port = 22;
  std::string User;
  std::vector<std::string> IdentityFiles;
  std::vector<std::string> KnownHostsFiles;
};

/// One `server` block.
struct Server {
  std::string Name;
  std::string Host;
  int64_t Port = 0;  // 22 once loaded when the file gave none or 0
  std::string User;
  std::string Password;
  std::string KeyFile;
  bool Agent = false;  // also log in with the keys of the user's SSH agent
  std::vector<std::pair<std::string, std::string>> Tags;  // name, value; in name order
  std::string Jump;  // the server connections to this one go through; empty: none

  // From the user's ssh_config, read only when asked to (--ssh-config):
  std::vector<std::string> IdentityFiles;    // key files tried after key_file
  std::vector<std::string> KnownHostsFiles;  // more files that vouch for host keys
  std::string AgentSocket;                   // the agent's socket; empty: SSH_AUTH_SOCK's
  bool AgentIdentitiesOnly = false;          // the agent offers only the key files' keys
  std::vector<Hop> Hops;                     // jump hosts, the first dialled first
  int64_t ConnectTimeout = -1;               // seconds; -1: none given
  std::string Unreachable;                   // why the file forbids reaching it, if it does
};

/// One `action` block.
struct Action {
  std::string Name;
  std::string Description;
  std::string Command;
  std::string Script;
  std::vector<std::string> Servers;
  std::vector<std::string> Tags;
  int64_t Timeout = 0;  // decoded and type-checked, consulted by nothing
  bool Parallel = false;
};

/// A whole configuration file: servers and actions, each in file order. Deques, because they
/// grow block by block while a file loads: a vector would move every record each time it grew.
struct Config {
  std::deque<Server> Servers;
  std::deque<Action> Actions;
};

/// How a file is read.
struct ParseOptions {
  /// The user's ssh_config completes the servers: a server block may leave out `host` (its
  /// name stands for it), `user` and every credential.
  bool sshConfig = false;
};

/// The jump hosts `server` is reached through, as the connecting line shows them: its jump, or
/// the ssh_config hops joined by ","; empty when it is dialled.
std::string routeOf(const Server& server);

/// Reads, parses, decodes and validates the file at `filename`.
base::Result<Config> parseConfig(const std::string& filename, const ParseOptions& options = {});

/// The largest configuration that parseConfig() reads, in bytes.
size_t maxConfigBytes();

/// parseConfig() over a text already read (standard input), `filename` naming it in reports.
base::Result<Config> parseConfigText(std::string source, const std::string& filename,
                                     const ParseOptions& options = {});

/// Checks what the schema cannot express (jumps included: each names a server, and none loops)
/// and gives port 22 to servers without one.
base::Status validateConfig(Config& config, const ParseOptions& options = {});

/// The servers `action` runs on, in order: by name, else by tag, else all of them.
base::Result<std::vector<const Server*>> getServersForAction(const Action& action,
                                                             const Config& config);

}  // namespace config
