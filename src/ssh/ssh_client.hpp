#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace ssh {

/// One open, authenticated SSH connection to a configured server.
class SSHClient {
 public:
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;
  ~SSHClient();

  /// Runs `command` in a new session; the command's standard output, or an error.
  base::Result<std::string> ExecuteCommand(std::string_view command);
  /// Reads the local file at `scriptPath` and runs its whole text as one command.
  base::Result<std::string> ExecuteScript(const std::string& scriptPath);
  /// Closes the connection at once; the destructor closes it too if still open.
  base::Status Close();
  /// The server this connection was opened for.
  const config::Server& server() const { return server_; }

  struct Connection;

 private:
  friend base::Result<std::unique_ptr<SSHClient>> NewSSHClient(const config::Server&, int64_t);
  SSHClient(std::unique_ptr<Connection> client, const config::Server& server);

  std::unique_ptr<Connection> client_;
  const config::Server& server_;
};

/// Opens an authenticated connection to `server`; `timeout` seconds bound the connect (0 none).
base::Result<std::unique_ptr<SSHClient>> NewSSHClient(const config::Server& server,
                                                      int64_t timeout);

}  // namespace ssh
