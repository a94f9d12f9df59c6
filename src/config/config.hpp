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

/// Reads, parses, decodes and validates the file at `filename`.
base::Result<Config> parseConfig(const std::string& filename);

/// The largest configuration that parseConfig() reads, in bytes.
size_t maxConfigBytes();

/// parseConfig() over a text already read (standard input), `filename` naming it in reports.
base::Result<Config> parseConfigText(std::string source, const std::string& filename);

/// Checks what the schema cannot express (jumps included: each names a server, and none loops)
/// and gives port 22 to servers without one.
base::Status validateConfig(Config& config);

/// The servers `action` runs on, in order: by name, else by tag, else all of them.
base::Result<std::vector<const Server*>> getServersForAction(const Action& action,
                                                             const Config& config);

}  // namespace config
