#pragma once

// The operating system's half of dialling, behind dialTcp: name resolution, the socket calls
// and their error texts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/socket.hpp"

namespace ssh::os {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

/// One address to try, in the form connect() takes it.
struct Endpoint {
  int family = 0;
  int socketType = 0;
  int protocol = 0;
  std::string address;  // the socket address's bytes, port included
  std::string text;     // "192.0.2.1:22", for messages
};

/// The TCP addresses of `host` (a name or an address literal, brackets allowed) on `port`, in
/// the order to try them. Fails with "lookup HOST: ...", or as dialTcp does when `deadline`
/// passes or the run is interrupted first.
base::Result<std::vector<Endpoint>> resolve(std::string_view host, int64_t port,
                                            const Deadline& deadline);

/// A non-blocking socket for `endpoint` with its connect begun. `step` names the call that
/// failed ("socket" or "connect") when `error` is set; `pending` means the connect goes on.
struct Connecting {
  base::UniqueSocket socket;
  int error = 0;
  const char* step = "connect";
  bool pending = false;
};
Connecting startConnect(const Endpoint& endpoint);

/// What a connect that went on came to once its socket woke: 0 when connected, else its error
/// code, or kStillConnecting when the wake-up was not the connect's end.
inline constexpr int kStillConnecting = -1;
int connectOutcome(base::SocketHandle socket);

/// Turns on keep-alive probes and switches off Nagle's delay.
void tuneConnection(base::SocketHandle socket);

// Shared by both halves.
base::Error timeoutError(std::string_view host, int64_t port);
base::Error interruptedError(std::string_view host, int64_t port);
/// Milliseconds until `deadline`, 0 once it passed; none without a deadline.
std::optional<int> remainingMs(const Deadline& deadline);

}  // namespace ssh::os
