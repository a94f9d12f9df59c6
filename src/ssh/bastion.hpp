// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/socket.hpp"
#include "ssh/ssh_client.hpp"

namespace ssh {

class ForwardPump;

/// A jump host: one authenticated connection through which connections to other servers are
/// forwarded, as many and from as many threads as need them, for as long as it lives. A
/// thread of its own drives the connection from the start.
class Bastion {
  struct Token {
    explicit Token() = default;
  };

 public:
  /// Takes over `client`, authenticated to the jump host that messages call `name`.
  static base::Result<std::unique_ptr<Bastion>> start(std::string name,
                                                      std::unique_ptr<SSHClient> client);
  Bastion(Token, std::string name, std::unique_ptr<SSHClient> client);
  Bastion(const Bastion&) = delete;
  Bastion& operator=(const Bastion&) = delete;
  /// Ends every forwarded connection, then the jump host's own.
  ~Bastion();

  /// A socket connected through the jump host to `host`:`port`, as the jump host resolves and
  /// reaches it: the stream NewSSHClient runs over. `timeout` seconds bound the jump host's
  /// answer (0: no bound). Fails naming the jump host.
  base::Result<base::UniqueSocket> forward(std::string_view host, int64_t port, int64_t timeout);

 private:
  std::string name_;
  std::unique_ptr<SSHClient> client_;
  std::unique_ptr<ForwardPump> pump_;
  std::thread thread_;
};

}  // namespace ssh
