// SPDX-License-Identifier: Apache-2.0
#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "hcl/decode.hpp"
#include "hcl/parser.hpp"

namespace config {
namespace {

using hcl::FieldType;

// The third field requires host and user; kOpenServerSchema differs only in leaving those two
// optional.
const hcl::BodySchema kServerSchema{
    .attributes =
        {
            {"host", FieldType::String, true},
            {"port", FieldType::Int64, false},
            {"user", FieldType::String, true},
            {"password", FieldType::String, false},
            {"key_file", FieldType::String, false},
            {"tags", FieldType::MapOfString, false},
            {"agent", FieldType::Bool, false},
            {"jump", FieldType::String, false},
        },
    .blocks = {},
};

// The same, for a file the user's ssh_config completes: host and user may be left out.
const hcl::BodySchema kOpenServerSchema{
    .attributes =
        {
            {"host", FieldType::String, false},
            {"port", FieldType::Int64, false},
            {"user", FieldType::String, false},
            {"password", FieldType::String, false},
            {"key_file", FieldType::String, false},
            {"tags", FieldType::MapOfString, false},
            {"agent", FieldType::Bool, false},
            {"jump", FieldType::String, false},
        },
    .blocks = {},
};

// Every action field is optional here; validateActions demands exactly one of command and script.
const hcl::BodySchema kActionSchema{
    .attributes =
        {
            {"description", FieldType::String, false},
            {"command", FieldType::String, false},
            {"script", FieldType::String, false},
            {"servers", FieldType::ListOfString, false},
            {"tags", FieldType::ListOfString, false},
            {"timeout", FieldType::Int64, false},
            {"parallel", FieldType::Bool, false},
        },
    .blocks = {},
};

// Only server and action blocks are allowed, each with one label, which fillServer and fillAction
// take as the record's name.
const hcl::BodySchema kFileSchema{
    .attributes = {},
    .blocks =
        {
            {"server", {"name"}, &kServerSchema},
            {"action", {"name"}, &kActionSchema},
        },
};

// parseConfig picks this variant when options.sshConfig is set.
const hcl::BodySchema kOpenFileSchema{
    .attributes = {},
    .blocks =
        {
            {"server", {"name"}, &kOpenServerSchema},
            {"action", {"name"}, &kActionSchema},
        },
};

// Moves a decoded value into `field` when it has the field's type.
template <class T>
void take(hcl::FieldValue& value, T& field) {
  // A value holding another alternative is left behind, and the field keeps what it had.
  if (T* taken = std::get_if<T>(&value))
    field = std::move(*taken);
}

// Fills `server` from a decoded block, walking its attributes once; absent ones keep their
// default.
void fillServer(Server& server, hcl::DecodedBlock& block) {
  // at(0) throws std::out_of_range for a block without labels.
  server.Name = std::move(block.labels.at(0));
  // Attribute names not listed here are skipped.
  for (auto& [name, value] : block.body.attributes)
    if (name == "host")
      take(value, server.Host);
    else if (name == "port")
      take(value, server.Port);
    else if (name == "user")
      take(value, server.User);
    else if (name == "password")
      take(value, server.Password);
    else if (name == "key_file")
      take(value, server.KeyFile);
    else if (name == "tags")
      take(value, server.Tags);
    else if (name == "agent")
      take(value, server.Agent);
    else if (name == "jump")
      take(value, server.Jump);
}

// As fillServer, for an action.
void fillAction(Action& action, hcl::DecodedBlock& block) {
  action.Name = std::move(block.labels.at(0));
  for (auto& [name, value] : block.body.attributes)
    if (name == "description")
      take(value, action.Description);
    else if (name == "command")
      take(value, action.Command);
    else if (name == "script")
      take(value, action.Script);
    else if (name == "servers")
      take(value, action.Servers);
    else if (name == "tags")
      take(value, action.Tags);
    else if (name == "timeout")
      take(value, action.Timeout);
    else if (name == "parallel")
      take(value, action.Parallel);
}

// Adds one decoded top-level block to `config`, taking its values into a record made in place.
void addBlock(Config& config, hcl::DecodedBlock& block) {
  // Records are constructed in place at the end of the deque and then filled; other block types
  // add nothing.
  if (block.type == "server")
    fillServer(config.Servers.emplace_back(), block);
  else if (block.type == "action")
    fillAction(config.Actions.emplace_back(), block);
}

// Every jump names a server, and following jumps from any server ends at one without.
base::Status validateJumps(const std::deque<Server>& servers) {
  // When no server has a jump there is nothing to follow, and no maps are built.
  if (std::all_of(servers.begin(), servers.end(), [](const Server& s) { return s.Jump.empty(); }))
    return base::Status::success();
  // Keys are views of the records' names, and emplace keeps the first server of a name;
  // validateServers has already rejected duplicates.
  std::unordered_map<std::string_view, const Server*> byName;
  for (const auto& server : servers)
    byName.emplace(server.Name, &server);
  // A chain is marked kOnPath while it is followed and kChecked once it ends, so each server is
  // walked through at most once in all.
  enum class Mark { kNew, kOnPath, kChecked };
  std::unordered_map<const Server*, Mark> marks;
  for (const auto& start : servers) {
    std::vector<const Server*> path;
    // marks[at] inserts kNew for a server not yet seen. Reaching a kChecked server ends the walk,
    // because its rest of the chain is already known to end.
    for (const Server* at = &start; at != nullptr && marks[at] != Mark::kChecked;) {
      if (marks[at] == Mark::kOnPath) {
        std::string loop;
        // The loop is printed from its first repeat. For example, if a jumps to b, b to c and c to
        // b, the path is [a, b, c] and the message is "b -> c -> b".
        for (auto it = std::find(path.begin(), path.end(), at); it != path.end(); ++it)
          loop += (*it)->Name + " -> ";
        return base::Error(fmt::format("jump hosts form a loop: {}{}", loop, at->Name));
      }
      marks[at] = Mark::kOnPath;
      path.push_back(at);
      if (at->Jump.empty())
        break;
      auto found = byName.find(at->Jump);
      if (found == byName.end()) {
        return base::Error(
            fmt::format("jump host {} of server {} is not a defined server", at->Jump, at->Name));
      }
      at = found->second;
    }
    // Reached both on a break and on meeting a checked server.
    for (const Server* visited : path)
      marks[visited] = Mark::kChecked;
  }
  return base::Status::success();
}

// Servers are checked in file order, stopping at the first failure. With sshConfig, the host
// defaults to the name, and the user, port and credentials may stay empty for completeServers to
// fill.
base::Status validateServers(std::deque<Server>& servers, const ParseOptions& options) {
  if (servers.empty())
    return base::Error("at least one server must be defined");
  // These views stay valid, because the names are not changed while the set is in use.
  std::unordered_set<std::string_view> seen;  // views of the records' names
  seen.reserve(servers.size());
  for (auto& server : servers) {
    if (server.Name.empty())
      return base::Error("server name cannot be empty");
    if (options.sshConfig && server.Host.empty())
      server.Host = server.Name;
    if (server.Host.empty())
      return base::Error(fmt::format("server host cannot be empty for server {}", server.Name));
    if (server.User.empty() && !options.sshConfig)
      return base::Error(fmt::format("server user cannot be empty for server {}", server.Name));
    // With sshConfig, port 0 stays 0 so that completeServers can take the ssh_config's port,
    // falling back to 22 there.
    if (server.Port == 0 && !options.sshConfig)
      server.Port = 22;
    if (server.Password.empty() && server.KeyFile.empty() && !server.Agent && !options.sshConfig) {
      return base::Error(
          fmt::format("either password or key_file must be specified for server {}", server.Name));
    }
    // The first server of a name passes, and the second one fails.
    if (!seen.insert(server.Name).second)
      return base::Error(fmt::format("duplicate server name: {}", server.Name));
  }
  // Jumps are followed only after every server has passed, so the names they are looked up by are
  // unique.
  return validateJumps(servers);
}

// An action's server names and tags are not checked here; getServersForAction reports an unknown
// name.
base::Status validateActions(const std::deque<Action>& actions) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(actions.size());
  for (const auto& action : actions) {
    if (action.Name.empty())
      return base::Error("action name cannot be empty");
    if (action.Command.empty() && action.Script.empty()) {
      return base::Error(
          fmt::format("either command or script must be specified for action {}", action.Name));
    }
    if (!action.Command.empty() && !action.Script.empty()) {
      return base::Error(
          fmt::format("cannot specify both command and script for action {}", action.Name));
    }
    if (!seen.insert(action.Name).second)
      return base::Error(fmt::format("duplicate action name: {}", action.Name));
  }
  return base::Status::success();
}

// Key and script paths may start at the home directory, as in a shell.
void expandHomePaths(Config& config) {
  // Only a leading '~' is expanded, and only in a configuration that validated.
  for (auto& server : config.Servers)
    if (server.KeyFile.starts_with('~'))
      server.KeyFile = base::expandHome(server.KeyFile);
  for (auto& action : config.Actions)
    if (action.Script.starts_with('~'))
      action.Script = base::expandHome(action.Script);
}

// The first entry with the name decides, and it counts only with a non-empty value: tags {"web":
// ""} do not match "web".
bool hasTag(const Server& server, const std::string& tag) {
  auto found = std::find_if(server.Tags.begin(), server.Tags.end(),
                            [&tag](const auto& entry) { return entry.first == tag; });
  return found != server.Tags.end() && !found->second.empty();
}

}  // namespace

base::Result<Config> parseConfig(const std::string& filename, const ParseOptions& options) {
  // Each top-level block is decoded and taken into the configuration as soon as it is parsed,
  // so a large file never has its whole syntax tree in memory. Problems are still reported as
  // for a whole file: syntax first, and decoding problems only for a file that parsed.
  hcl::BodyDecoder decoder(options.sshConfig ? kOpenFileSchema : kFileSchema);
  Config config;
  // The parser calls this for each top-level block; a block the decoder does not return here is
  // not added by the sink.
  hcl::BlockSink sink = [&](hcl::Block&& block) {
    if (std::optional<hcl::DecodedBlock> decoded = decoder.block(block))
      addBlock(config, *decoded);
  };
  hcl::ParseResult parsed = hcl::parseFile(filename, hcl::kMaxFileSize, sink);
  // Syntax errors end the load before any decoding problem is looked at.
  if (hcl::hasErrors(parsed.diagnostics))
    return base::Error("failed to parse HCL file: " + hcl::render(parsed.diagnostics));
  hcl::Diagnostics diagnostics;
  // finish reads the file's body, so the syntax tree is released only after it returns; the blocks
  // it gives back are added after the streamed ones.
  hcl::DecodedBody rest = decoder.finish(*parsed.file->body, diagnostics);
  if (hcl::hasErrors(diagnostics))
    return base::Error("failed to decode configuration: " + hcl::render(diagnostics));
  parsed.file.reset();
  for (hcl::DecodedBlock& block : rest.blocks)
    addBlock(config, block);
  // Validation may still set host and port, and home paths are expanded only for a configuration
  // that passes.
  if (base::Status valid = validateConfig(config, options); !valid)
    return base::Error::wrap("configuration validation failed", valid.error());
  expandHomePaths(config);
  return config;
}

// Action errors are reported only for a file whose servers are valid.
base::Status validateConfig(Config& config, const ParseOptions& options) {
  if (base::Status servers = validateServers(config.Servers, options); !servers)
    return servers;
  return validateActions(config.Actions);
}

// An explicit jump wins over the ssh_config hops. The hops "bastion" and "ops@inner:2200" give
// "bastion,ops@inner:2200".
std::string routeOf(const Server& server) {
  if (!server.Jump.empty())
    return server.Jump;
  std::string route;
  for (const Hop& hop : server.Hops)
    route += (route.empty() ? "" : ",") + hop.Name;
  return route;
}

// Listed names are resolved in the action's order, and a name listed twice gives that server
// twice. Tags are ignored when names are given. Tag matches follow file order.
base::Result<std::vector<const Server*>> getServersForAction(const Action& action,
                                                             const Config& config) {
  std::vector<const Server*> targets;
  if (!action.Servers.empty()) {
    // The first server of a name wins; after validation, names are unique.
    std::unordered_map<std::string_view, const Server*> byName;
    for (const auto& server : config.Servers)
      byName.emplace(server.Name, &server);
    for (const auto& name : action.Servers) {
      auto found = byName.find(name);
      if (found == byName.end())
        return base::Error(fmt::format("server '{}' not found for action '{}'", name, action.Name));
      targets.push_back(found->second);
    }
  } else if (!action.Tags.empty()) {
    for (const auto& server : config.Servers) {
      for (const auto& tag : action.Tags) {
        if (hasTag(server, tag)) {
          targets.push_back(&server);
          // A server that matches several tags is still added only once.
          break;
        }
      }
    }
  } else {
    for (const auto& server : config.Servers)
      targets.push_back(&server);
  }
  return targets;
}

}  // namespace config
