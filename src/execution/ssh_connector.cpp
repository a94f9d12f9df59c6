// SPDX-License-Identifier: Apache-2.0
#include "execution/ssh_connector.hpp"

#include <fmt/format.h>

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

// The jump hosts of one action. Each is connected once, by the first server that needs it, and
// that outcome, a connection or the failure, serves every server behind it until the action
// ends. Chains come about by a jump host having a jump of its own.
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
    ssh::OpenStream open;
    if (!server.Jump.empty())
      open = [this, &server, timeout] { return forward(server, timeout); };
    // The client reads the target where we keep it, for as long as it connects.
    const ssh::Target target = targetOf(server);
    auto client = co_await ssh::connectTo(target, timeout, std::move(open));
    co_return client;
  }

  /// Ends every connection, each jump host before the one it was reached through.
  void closeAll() {
    std::lock_guard lock(mutex_);
    for (auto it = opened_.rbegin(); it != opened_.rend(); ++it)
      (*it)->bastion.reset();
    opened_.clear();
    hops_.clear();
  }

 private:
  struct Hop {
    std::mutex mutex;
    bool tried = false;
    std::unique_ptr<ssh::Bastion> bastion;
    std::optional<base::Error> failure;
  };

  ssh::Target targetOf(const config::Server& server) const {
    ssh::Target target{server.Name, server.Host,     server.Port,
                       server.User, server.Password, server.KeyFile};
    target.agent = server.Agent;
    if (auto found = unlocked_.find(server.KeyFile); found != unlocked_.end())
      target.unlockedKey = &found->second;
    return target;
  }

  base::Result<base::UniqueSocket> forward(const config::Server& server, int64_t timeout) {
    auto bastion = jumpHost(server.Jump, timeout);
    if (!bastion)
      return bastion.error();
    return (*bastion)->forward(server.Host, server.Port, timeout);
  }

  // The connection to the jump host `name`, made now if no server needed it before.
  base::Result<ssh::Bastion*> jumpHost(const std::string& name, int64_t timeout) {
    Hop* hop = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto& slot = hops_[name];
      if (!slot)
        slot = std::make_unique<Hop>();
      hop = slot.get();
    }
    // Servers behind the same jump host wait here while the first one connects it. That connect
    // runs on a loop of its own, holding up its thread's loop meanwhile, so no task holds this
    // lock across a wait of its own loop.
    std::lock_guard lock(hop->mutex);
    if (!hop->tried) {
      hop->tried = true;
      auto client = base::runBlocking(connect(*servers_.at(name), timeout));
      auto bastion = client ? ssh::Bastion::start(name, std::move(client).value())
                            : base::Error::wrap(fmt::format("jump host {}", name), client.error());
      if (bastion) {
        hop->bastion = std::move(bastion).value();
        std::lock_guard order(mutex_);
        opened_.push_back(hop);
      } else {
        hop->failure = bastion.error();
      }
    }
    if (hop->failure)
      return *hop->failure;
    return hop->bastion.get();
  }

  // Read only, by every worker.
  const ssh::UnlockedKeys unlocked_;
  std::unordered_map<std::string_view, const config::Server*> servers_;
  std::mutex mutex_;  // guards hops_ and opened_
  std::unordered_map<std::string, std::unique_ptr<Hop>> hops_;
  std::vector<Hop*> opened_;  // in the order their connections were made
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
