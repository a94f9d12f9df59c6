// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/socket.hpp"
#include "base/task.hpp"
#include "ssh/ssh_client.hpp"

namespace ssh {

class ForwardPump;

/// A jump host: one authenticated connection through which connections to other servers are
/// forwarded, as many and from as many threads' loops as need them, for as long as it lives.
/// A loop on a thread of its own makes the connection and then drives it; nothing waiting for
/// it holds up another loop.
class Bastion {
  struct Token {
    explicit Token() = default;
  };

 public:
  /// Starts connecting to `target`, the jump host, `timeout` bounding the connect as for
  /// connectTo; over `open` when it is reached through a jump host of its own.
  static base::Result<std::unique_ptr<Bastion>> start(Target target, int64_t timeout,
                                                      OpenStream open = {});
  Bastion(Token, Target target, int64_t timeout, OpenStream open);
  Bastion(const Bastion&) = delete;
  Bastion& operator=(const Bastion&) = delete;
  /// Ends every forwarded connection, then the jump host's own; a connect still under way is
  /// waited for.
  ~Bastion();

  /// A socket connected through the jump host to `host`:`port`, as the jump host resolves and
  /// reaches it: the stream a connection runs over. `timeout` seconds bound the jump host's
  /// answer (0: no bound). Fails with the jump host's own failure to connect, or with a
  /// failure naming the jump host and `host`:`port`.
  base::Task<base::Result<base::UniqueSocket>> forward(std::string host, int64_t port,
                                                       int64_t timeout);

  /// From any thread: why the jump host's own connection broke, naming it, once it has; the
  /// connections forwarded through it broke with it.
  std::optional<base::Error> lost() const;

 private:
  // What the thread runs: the connect, then the forwarding until the end.
  void run() noexcept;
  base::Task<void> serve();

  Target target_;
  int64_t timeout_;
  OpenStream open_;
  std::unique_ptr<SSHClient> client_;  // the thread's, until it has ended
  std::unique_ptr<ForwardPump> pump_;
  std::atomic<bool> connectFailed_ = false;
  std::thread thread_;
};

}  // namespace ssh
