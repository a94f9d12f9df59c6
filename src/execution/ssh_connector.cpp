// SPDX-License-Identifier: Apache-2.0
#include "execution/ssh_connector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/loop.hpp"
#include "ssh/bastion.hpp"
#include "ssh/ssh_client.hpp"

namespace execution {
namespace {

class SshConnection final : public Connection {
 public:
  explicit SshConnection(std::unique_ptr<ssh::SSHClient> client) : client_(std::move(client)) {}

  base::Task<base::CommandEnd> executeCommand(std::string command,
                                              base::OutputSink& sink) override {
    auto end = co_await client_->execute(std::move(command), sink);
    co_return end;
  }
  base::Task<base::CommandEnd> executeScript(std::string scriptPath,
                                             base::OutputSink& sink) override {
    auto end = co_await client_->executeScript(std::move(scriptPath), sink);
    co_return end;
  }
  void close() override { (void)client_->Close(); }

 private:
  std::unique_ptr<ssh::SSHClient> client_;
};

// The jump hosts of one action. Each is connected once, when the first server behind it needs
// it, and that outcome, a connection or the failure, serves every server behind it until the
// action ends. Chains come about by a jump host having a jump of its own.
class JumpHosts {
 public:
  JumpHosts(const config::Config& config, ssh::UnlockedKeys unlocked, SshOptions options)
      : unlocked_(std::move(unlocked)), options_(std::move(options)) {
    for (const auto& server : config.Servers)
      servers_.emplace(server.Name, &server);
  }

  /// An SSH connection to `server`: dialled, or through its jump host.
  base::Task<base::Result<std::unique_ptr<ssh::SSHClient>>> connect(const config::Server& server,
                                                                    int64_t timeout) {
    if (!server.Unreachable.empty()) {
      co_return base::Error::wrap(
          fmt::format("failed to connect to {}@{}:{}", server.User, server.Host, server.Port),
          base::Error(server.Unreachable));
    }
    if (server.ConnectTimeout >= 0 && !options_.timeoutGiven)
      timeout = server.ConnectTimeout;
    // The client reads the target where we keep it, for as long as it connects.
    const ssh::Target target = targetOf(server);
    auto client = co_await ssh::connectTo(target, timeout, openStream(server, timeout));
    co_return client;
  }

  /// Ends every connection, each jump host before the one it is reached through.
  void closeAll() {
    // Ended outside the lock: a jump host's thread takes it to reach the one before it.
    std::unordered_map<std::string, std::unique_ptr<ssh::Bastion>> hops;
    {
      std::lock_guard lock(mutex_);
      hops.swap(hops_);
    }
    std::unordered_map<std::string, Chained> chained;
    {
      std::lock_guard lock(mutex_);
      chained.swap(chained_);
    }
    std::vector<std::pair<int, std::unique_ptr<ssh::Bastion>*>> deepestFirst;
    for (auto& [name, bastion] : hops)
      deepestFirst.emplace_back(depth(name), &bastion);
    for (auto& [key, hop] : chained)
      deepestFirst.emplace_back(hop.depth, &hop.bastion);
    std::sort(deepestFirst.begin(), deepestFirst.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [depth, bastion] : deepestFirst)
      bastion->reset();
  }

 private:
  ssh::Target targetOf(const config::Server& server) {
    ssh::Target target{server.Name, server.Host,     server.Port,
                       server.User, server.Password, server.KeyFile};
    target.agent = server.Agent;
    target.agentSocket = server.AgentSocket;
    target.agentIdentitiesOnly = server.AgentIdentitiesOnly;
    if (!server.Jump.empty())
      target.hopLost = [this, jump = server.Jump] { return lost(jump); };
    else if (!server.Hops.empty())
      target.hopLost = [this, &server] { return chainLost(server); };
    if (options_.acceptNewHostKeys)
      target.acceptNewHostKeys = &options_.acceptNewHostKeys;
    target.identityFiles = server.IdentityFiles;
    target.knownHostsFiles = server.KnownHostsFiles;
    target.unlockedIdentities = &unlocked_;
    if (auto found = unlocked_.find(server.KeyFile); found != unlocked_.end())
      target.unlockedKey = &found->second;
    return target;
  }

  // A jump host of the user's ssh_config.
  ssh::Target targetOf(const config::Hop& hop) const {
    ssh::Target target{hop.Name, hop.Host, hop.Port, hop.User, "", ""};
    if (options_.acceptNewHostKeys)
      target.acceptNewHostKeys = &options_.acceptNewHostKeys;
    target.identityFiles = hop.IdentityFiles;
    target.knownHostsFiles = hop.KnownHostsFiles;
    target.unlockedIdentities = &unlocked_;
    return target;
  }

  // How `server` is reached: through its jump host, through the jump hosts ssh_config names,
  // or (empty) by dialling it.
  ssh::OpenStream openStream(const config::Server& server, int64_t timeout) {
    if (!server.Jump.empty())
      return [this, &server, timeout] { return forward(server, timeout); };
    if (!server.Hops.empty()) {
      return [this, &server, timeout] {
        return forwardChain(server, server.Hops.size(), server.Host, server.Port, timeout);
      };
    }
    return {};
  }

  // A stream to `host`:`port` through the first `count` of `server`'s ssh_config jump hosts.
  base::Task<base::Result<base::UniqueSocket>> forwardChain(const config::Server& server,
                                                            size_t count, std::string host,
                                                            int64_t port, int64_t timeout) {
    auto bastion = chainHost(server, count, timeout);
    if (!bastion)
      co_return bastion.error();
    auto socket = co_await (*bastion)->forward(std::move(host), port, timeout);
    co_return socket;
  }

  // The last of the first `count` ssh_config jump hosts of `server`: one connection for every
  // server whose chain begins with the same hops.
  base::Result<ssh::Bastion*> chainHost(const config::Server& server, size_t count,
                                        int64_t timeout) {
    const std::string key = chainKey(server, count);
    std::lock_guard lock(mutex_);
    Chained& slot = chained_[key];
    if (!slot.bastion) {
      const config::Hop& hop = server.Hops[count - 1];
      ssh::OpenStream open;
      if (count > 1) {
        open = [this, &server, count, timeout, &hop] {
          return forwardChain(server, count - 1, hop.Host, hop.Port, timeout);
        };
      }
      auto started = ssh::Bastion::start(targetOf(hop), timeout, std::move(open));
      if (!started)
        return started.error();
      slot.bastion = std::move(started).value();
      slot.depth = static_cast<int>(count);
    }
    return slot.bastion.get();
  }

  base::Task<base::Result<base::UniqueSocket>> forward(const config::Server& server,
                                                       int64_t timeout) {
    auto bastion = jumpHost(server.Jump, timeout);
    if (!bastion)
      co_return bastion.error();
    auto socket = co_await (*bastion)->forward(server.Host, server.Port, timeout);
    co_return socket;
  }

  // The jump host `name`, whose connect starts now if no server needed it before. Servers
  // behind it have their requests wait in its queue until it is connected.
  base::Result<ssh::Bastion*> jumpHost(const std::string& name, int64_t timeout) {
    std::lock_guard lock(mutex_);
    auto& slot = hops_[name];
    if (!slot) {
      const config::Server& server = *servers_.at(name);
      auto started = ssh::Bastion::start(targetOf(server), timeout, openStream(server, timeout));
      if (!started)
        return started.error();
      slot = std::move(started).value();
    }
    return slot.get();
  }

  // What names the first `count` ssh_config jump hosts of `server` among the chains.
  static std::string chainKey(const config::Server& server, size_t count) {
    std::string key;
    for (size_t i = 0; i < count; ++i) {
      const config::Hop& hop = server.Hops[i];
      key += fmt::format("{}@{}:{},", hop.User, hop.Host, hop.Port);
    }
    return key;
  }

  // Why the last ssh_config jump host of `server` lost its connection, if it has.
  std::optional<base::Error> chainLost(const config::Server& server) {
    const std::string key = chainKey(server, server.Hops.size());
    std::lock_guard lock(mutex_);
    auto found = chained_.find(key);
    if (found == chained_.end() || !found->second.bastion)
      return std::nullopt;
    return found->second.bastion->lost();
  }

  // Why the jump host `name` lost its connection, if it has. Asked under the lock: the jump
  // hosts end outside it, once taken out of hops_.
  std::optional<base::Error> lost(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = hops_.find(name);
    if (found == hops_.end() || !found->second)
      return std::nullopt;
    return found->second->lost();
  }

  // How many jump hosts stand between this machine and `name`.
  int depth(std::string_view name) const {
    int hops = 0;
    for (const config::Server* s = servers_.at(name); !s->Jump.empty(); s = servers_.at(s->Jump))
      ++hops;
    return hops;
  }

  // Read only, by every worker.
  const ssh::UnlockedKeys unlocked_;
  const SshOptions options_;
  std::unordered_map<std::string_view, const config::Server*> servers_;
  std::mutex mutex_;  // guards hops_ and chained_
  std::unordered_map<std::string, std::unique_ptr<ssh::Bastion>> hops_;
  struct Chained {
    std::unique_ptr<ssh::Bastion> bastion;
    int depth = 0;
  };
  // ssh_config's jump hosts, by the chain that reaches them.
  std::unordered_map<std::string, Chained> chained_;
};

class SshConnector final : public Connector {
 public:
  SshConnector(const config::Config& config, ssh::UnlockedKeys unlocked, SshOptions options)
      : jumpHosts_(config, std::move(unlocked), std::move(options)) {}

  base::Task<base::Result<std::unique_ptr<Connection>>> connect(const config::Server& server,
                                                                int64_t timeout) override {
    auto client = co_await jumpHosts_.connect(server, timeout);
    if (!client)
      co_return client.error();
    co_return std::unique_ptr<Connection>(
        std::make_unique<SshConnection>(std::move(client).value()));
  }

  void endAction() override { jumpHosts_.closeAll(); }

 private:
  JumpHosts jumpHosts_;
};

}  // namespace

std::unique_ptr<Connector> sshConnector(const config::Config& config, ssh::UnlockedKeys unlocked,
                                        SshOptions options) {
  return std::make_unique<SshConnector>(config, std::move(unlocked), std::move(options));
}

}  // namespace execution
