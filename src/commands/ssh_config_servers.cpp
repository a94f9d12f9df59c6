// SPDX-License-Identifier: Apache-2.0
#include "commands/ssh_config_servers.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"

namespace commands {
namespace {

// A chain of jump hosts longer than this loops, or is a mistake.
constexpr size_t kMaxHops = 16;

// The key files to offer: those the file names, else the default ones that exist.
std::vector<std::string> identityFiles(const ssh_config::HostConfig& found,
                                       const ssh_config::Local& local) {
  if (!found.identityFiles.empty())
    return found.identityFiles;
  std::vector<std::string> defaults;
  for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
    std::string path = base::joinPath(base::joinPath(local.home, ".ssh"), name);
    if (!base::fileMissing(path))
      defaults.push_back(std::move(path));
  }
  return defaults;
}

std::vector<std::string> knownHostsFiles(const ssh_config::HostConfig& found) {
  std::vector<std::string> files = found.userKnownHostsFiles;
  files.insert(files.end(), found.globalKnownHostsFiles.begin(), found.globalKnownHostsFiles.end());
  return files;
}

// Prepends to `hops` the jump hosts that reach `proxyJump`'s first hop and then its own hops,
// each resolved through the file; as with ssh, only the first hop's own ProxyJump applies.
base::Status resolveHops(const std::vector<ssh_config::Hop>& proxyJump,
                         const ssh_config::SshConfig& sshConfig, const ssh_config::Local& local,
                         std::vector<config::Hop>& hops, size_t depth = 0) {
  std::vector<config::Hop> chain;
  for (size_t i = 0; i < proxyJump.size(); ++i) {
    const ssh_config::Hop& hop = proxyJump[i];
    const std::string name = hop.user.empty() ? hop.host : hop.user + "@" + hop.host;
    auto found = sshConfig.lookup(hop.host, hop.user);
    if (!found)
      return base::Error::wrap(fmt::format("jump host {}", name), found.error());
    // A "Host *" block's ProxyJump names the jump host itself too; that hop is no hop.
    const bool toItself = found->proxyJump.size() == 1 && found->proxyJump[0].host == hop.host;
    if (i == 0 && !found->proxyJump.empty() && !toItself) {
      if (depth + found->proxyJump.size() > kMaxHops)
        return base::Error(fmt::format(
            "jump host {}: ProxyJump chain longer than {} hops (a loop?)", name, kMaxHops));
      if (auto st = resolveHops(found->proxyJump, sshConfig, local, chain,
                                depth + found->proxyJump.size());
          !st)
        return st;
    }
    config::Hop resolved;
    resolved.Name = hop.port != 0 ? fmt::format("{}:{}", name, hop.port) : name;
    resolved.Host = found->hostName;
    resolved.Port = hop.port != 0 ? hop.port : found->port.value_or(22);
    resolved.User = !hop.user.empty() ? hop.user : found->user.value_or(local.user);
    resolved.IdentityFiles = identityFiles(*found, local);
    resolved.KnownHostsFiles = knownHostsFiles(*found);
    chain.push_back(std::move(resolved));
  }
  hops.insert(hops.end(), std::make_move_iterator(chain.begin()),
              std::make_move_iterator(chain.end()));
  return base::Status::success();
}

}  // namespace

void completeServers(config::Config& config, const ssh_config::SshConfig& sshConfig,
                     const ssh_config::Local& local) {
  // Most servers share their jump hosts: each chain is resolved once.
  std::unordered_map<std::string, std::pair<std::vector<config::Hop>, std::string>> chains;
  for (config::Server& server : config.Servers) {
    const std::string original = server.Host;
    auto found = sshConfig.lookup(server.Host, server.User);
    if (!found) {
      server.Unreachable = found.error().message();
    } else {
      server.Host = found->hostName;
      if (server.Port == 0)
        server.Port = found->port.value_or(22);
      if (server.User.empty())
        server.User = found->user.value_or(local.user);
      server.IdentityFiles = identityFiles(*found, local);
      server.KnownHostsFiles = knownHostsFiles(*found);
      server.ConnectTimeout = found->connectTimeout.value_or(-1);
      // As ssh: the agent's keys come after the files, unless the file turns the agent off;
      // with IdentitiesOnly, only those that are the files' keys.
      if (found->identityAgent != "none")
        server.Agent = true;
      server.AgentIdentitiesOnly = found->identitiesOnly;
      if (found->identityAgent && found->identityAgent != "none")
        server.AgentSocket = *found->identityAgent;
      // A jump written in the server block is the operator's explicit choice.
      const bool toItself = found->proxyJump.size() == 1 && found->proxyJump[0].host == original;
      if (server.Jump.empty() && !toItself && !found->proxyJump.empty()) {
        std::string key;
        for (const auto& hop : found->proxyJump)
          key += fmt::format("{}@{}:{},", hop.user, hop.host, hop.port);
        auto [at, fresh] = chains.try_emplace(key);
        if (fresh) {
          if (auto st = resolveHops(found->proxyJump, sshConfig, local, at->second.first); !st)
            at->second.second = st.error().message();
        }
        server.Hops = at->second.first;
        if (!at->second.second.empty())
          server.Unreachable = at->second.second;
      }
    }
    if (server.Port == 0)
      server.Port = 22;
    if (server.User.empty())
      server.User = local.user;
  }
}

}  // namespace commands
