// SPDX-License-Identifier: Apache-2.0
#pragma once

// The operating system's half of dialling, behind dialTcp: name resolution, the socket calls
// and their error texts.

#include <chrono>
#include <cstdint>
#include <memory>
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

/// A name lookup under way. Dropping one that is not done gives it up: it finishes on its own
/// and frees what it holds.
class Lookup {
 public:
  virtual ~Lookup() = default;
  /// True once the answer is in.
  virtual bool done() = 0;
  /// The answer of a lookup that is done, in the order to try the addresses, or "lookup HOST:
  /// ..." for why there is none.
  virtual base::Result<std::vector<Endpoint>> endpoints() = 0;
};

/// How resolving `host` (a name or an address literal, brackets allowed) on `port` begins: the
/// endpoints at once for a literal, else a lookup to wait for. Fails with "lookup HOST: ...".
struct Resolution {
  std::vector<Endpoint> endpoints;
  std::unique_ptr<Lookup> pending;
};
base::Result<Resolution> startResolve(std::string_view host, int64_t port);

/// A non-blocking socket for `endpoint`, not inherited by any process we might start; none,
/// with lastSocketError() telling why, when the system gives none.
base::UniqueSocket openSocket(const Endpoint& endpoint);

/// The error codes of a non-blocking connect that goes on, and of getpeername on a socket whose
/// connect has not ended (EINPROGRESS and ENOTCONN, or their Winsock counterparts).
extern const int kConnectGoesOn;
extern const int kNotConnected;

/// Turns on keep-alive probes and switches off Nagle's delay.
void tuneConnection(base::SocketHandle socket);

// Shared by both halves.

/// The endpoint of one address a lookup gave (`address`, `size` bytes), with `port` set.
Endpoint endpointOf(int family, int socketType, int protocol, const void* address, size_t size,
                    int64_t port);

/// The endpoints of a lookup's answer, in its order: `list` is an addrinfo or an ADDRINFOW,
/// which share the fields read here.
template <class AddrInfo>
std::vector<Endpoint> endpointsOf(const AddrInfo* list, int64_t port) {
  std::vector<Endpoint> endpoints;
  for (const AddrInfo* ai = list; ai != nullptr; ai = ai->ai_next)
    endpoints.push_back(endpointOf(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr,
                                   static_cast<size_t>(ai->ai_addrlen), port));
  return endpoints;
}

base::Error timeoutError(std::string_view host, int64_t port);
base::Error interruptedError(std::string_view host, int64_t port);
/// Milliseconds until `deadline`, 0 once it passed; none without a deadline.
std::optional<int> remainingMs(const Deadline& deadline);

}  // namespace ssh::os
