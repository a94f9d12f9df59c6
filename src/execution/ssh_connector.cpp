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

  base::Task<base::Result<std::string>> executeCommand(std::string command) override {
    auto output = co_await client_->runCommand(std::move(command));
    co_return output;
  }
  base::Task<base::Result<std::string>> executeScript(std::string scriptPath) override {
    auto output = co_await client_->runScript(std::move(scriptPath));
    co_return output;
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
  JumpHosts(const config::Config& config, ssh::UnlockedKeys unlocked)
      : unlocked_(std::move(unlocked)) {
    for (const auto& server : config.Servers)
      servers_.emplace(server.Name, &server);
  }

  /// An SSH connection to `server`: dialled, or through its jump host.
  base::Task<base::Result<std::unique_ptr<ssh::SSHClient>>> connect(const config::Server& server,
                                                                    int64_t timeout) {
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
    std::vector<std::pair<int, std::unique_ptr<ssh::Bastion>*>> deepestFirst;
    for (auto& [name, bastion] : hops)
      deepestFirst.emplace_back(depth(name), &bastion);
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
    if (!server.Jump.empty())
      target.hopLost = [this, jump = server.Jump] { return lost(jump); };
    if (auto found = unlocked_.find(server.KeyFile); found != unlocked_.end())
      target.unlockedKey = &found->second;
    return target;
  }

  // How `server` is reached: through its jump host, or (empty) by dialling it.
  ssh::OpenStream openStream(const config::Server& server, int64_t timeout) {
    if (server.Jump.empty())
      return {};
    return [this, &server, timeout] { return forward(server, timeout); };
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
  std::unordered_map<std::string_view, const config::Server*> servers_;
  std::mutex mutex_;  // guards hops_
  std::unordered_map<std::string, std::unique_ptr<ssh::Bastion>> hops_;
};

class SshConnector final : public Connector {
 public:
  SshConnector(const config::Config& config, ssh::UnlockedKeys unlocked)
      : jumpHosts_(config, std::move(unlocked)) {}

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

std::unique_ptr<Connector> sshConnector(const config::Config& config, ssh::UnlockedKeys unlocked) {
  return std::make_unique<SshConnector>(config, std::move(unlocked));
}

}  // namespace execution
