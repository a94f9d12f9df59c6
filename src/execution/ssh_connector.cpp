#include "execution/ssh_connector.hpp"

#include <utility>

#include "ssh/ssh_client.hpp"

namespace execution {
namespace {

class SshConnection final : public Connection {
 public:
  explicit SshConnection(std::unique_ptr<ssh::SSHClient> client) : client_(std::move(client)) {}

  base::Result<std::string> executeCommand(std::string_view command) override {
    return client_->ExecuteCommand(command);
  }
  base::Result<std::string> executeScript(const std::string& scriptPath) override {
    return client_->ExecuteScript(scriptPath);
  }
  void close() override { (void)client_->Close(); }

 private:
  std::unique_ptr<ssh::SSHClient> client_;
};

ssh::Target targetOf(const config::Server& server) {
  return ssh::Target{server.Name, server.Host,     server.Port,
                     server.User, server.Password, server.KeyFile};
}

class SshConnector final : public Connector {
 public:
  explicit SshConnector(ssh::UnlockedKeys unlocked) : unlocked_(std::move(unlocked)) {}

  base::Result<std::unique_ptr<Connection>> connect(const config::Server& server,
                                                    int64_t timeout) override {
    ssh::Target target = targetOf(server);
    target.agent = server.Agent;
    if (auto found = unlocked_.find(server.KeyFile); found != unlocked_.end())
      target.unlockedKey = &found->second;
    auto client = ssh::NewSSHClient(target, timeout);
    if (!client)
      return client.error();
    return std::unique_ptr<Connection>(std::make_unique<SshConnection>(std::move(client).value()));
  }

 private:
  // Read only, by every worker.
  const ssh::UnlockedKeys unlocked_;
};

}  // namespace

std::unique_ptr<Connector> sshConnector(ssh::UnlockedKeys unlocked) {
  return std::make_unique<SshConnector>(std::move(unlocked));
}

}  // namespace execution
