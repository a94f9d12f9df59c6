// SPDX-License-Identifier: Apache-2.0
#pragma once

// What reaching the agent takes on each system: a unix socket on POSIX, a named pipe on
// Windows. agent.cpp speaks the protocol over either.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/socket.hpp"

namespace ssh {

using AgentClock = std::chrono::steady_clock;
/// When an exchange must be done by; none: no bound.
using AgentDeadline = std::optional<AgentClock::time_point>;

/// A byte stream to one party of the agent's exchanges. Its failures are "ssh: ..." messages
/// naming that party; a wait also ends when the run is interrupted ("ssh: interrupted").
class AgentStream {
 public:
  virtual ~AgentStream() = default;
  /// Writes all of `data`, or reads exactly `size` bytes, before `until`.
  virtual base::Status write(const char* data, size_t size, const AgentDeadline& until) = 0;
  virtual base::Status read(char* data, size_t size, const AgentDeadline& until) = 0;
};

/// A stream over `socket` (non-blocking), which it closes when it owns it. `name` is how
/// messages name the party ("the agent at PATH"); a time-out says it did not answer within
/// `seconds`.
std::unique_ptr<AgentStream> socketStream(base::SocketHandle socket, bool owned, std::string name,
                                          int64_t seconds);

/// The agent, connected.
struct AgentConnection {
  std::string path;  // as messages name it: "the agent at PATH"
  std::unique_ptr<AgentStream> stream;
};

/// Connects within `seconds` to the agent at `socketPath`, or when it is empty to the user's
/// agent. Fails with "ssh: agent requested but SSH_AUTH_SOCK is not set" (POSIX) or "ssh:
/// cannot reach the agent at PATH: <reason>".
base::Result<AgentConnection> connectAgent(int64_t seconds, const std::string& socketPath);

/// Makes `socket` blocking: libssh reads and writes the agent's socket expecting it to be.
void makeBlocking(base::SocketHandle socket);

}  // namespace ssh
