// SPDX-License-Identifier: Apache-2.0
#include "ssh/dial.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/loop.hpp"
#include "base/socket_api.hpp"
#include "ssh/dial_os.hpp"

namespace ssh {

std::string_view unbracketHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::string joinHostPort(std::string_view host, int64_t port) {
  std::string_view bare = unbracketHost(host);
  if (bare.find(':') != std::string_view::npos)
    return fmt::format("[{}]:{}", bare, port);
  return fmt::format("{}:{}", bare, port);
}

base::Error os::timeoutError(std::string_view host, int64_t port) {
  return base::Error(fmt::format("dial tcp {}: i/o timeout", joinHostPort(host, port)));
}

base::Error os::interruptedError(std::string_view host, int64_t port) {
  return base::Error(fmt::format("dial tcp {}: interrupted", joinHostPort(host, port)));
}

os::Endpoint os::endpointOf(int family, int socketType, int protocol, const void* address,
                            size_t size, int64_t port) {
  Endpoint endpoint{family, socketType, protocol,
                    std::string(static_cast<const char*>(address), size), ""};
  char text[INET6_ADDRSTRLEN] = "?";
  auto* raw = reinterpret_cast<sockaddr*>(endpoint.address.data());
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(raw);
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(raw);
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  endpoint.text = joinHostPort(text, port);
  return endpoint;
}

std::optional<int> os::remainingMs(const Deadline& deadline) {
  if (!deadline)
    return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, int64_t{1} << 30));
}

namespace {

// A socket for `endpoint` with its connect begun. `step` names the call that failed ("socket"
// or "connect") when `error` is set; `pending` means the connect goes on.
struct Connecting {
  base::UniqueSocket socket;
  int error = 0;
  const char* step = "connect";
  bool pending = false;
};

Connecting startConnect(const os::Endpoint& endpoint) {
  Connecting out;
  out.socket = os::openSocket(endpoint);
  if (out.socket.get() == base::kNoSocket) {
    out.error = base::lastSocketError();
    out.step = "socket";
    return out;
  }
  const auto* address = reinterpret_cast<const sockaddr*>(endpoint.address.data());
  if (::connect(out.socket.get(), address, static_cast<socklen_t>(endpoint.address.size())) != 0) {
    out.error = base::lastSocketError();
    if (out.error == os::kConnectGoesOn) {
      out.error = 0;
      out.pending = true;
    }
  }
  return out;
}

// What a connect that went on came to once its socket woke: 0 when connected, else its error
// code, or kStillConnecting when the wake-up was not the connect's end.
constexpr int kStillConnecting = -1;
int connectOutcome(base::SocketHandle socket) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
    return base::lastSocketError();
  if (error != 0)
    return error;
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
    int code = base::lastSocketError();
    return code == os::kNotConnected ? kStillConnecting : code;
  }
  return 0;
}

// Waits for a connect that went on to end. 0 when connected, else its error code; a time-out
// or an interrupt ends the whole dial.
base::Task<base::Result<int>> awaitConnect(base::SocketHandle socket, std::string_view host,
                                           int64_t port, const os::Deadline& deadline) {
  for (;;) {
    std::optional<int> left = os::remainingMs(deadline);
    if (left && *left == 0)
      co_return os::timeoutError(host, port);
    const base::Wake woke =
        co_await base::waitFor(socket, base::Ready::kToWrite, left.value_or(-1));
    switch (woke) {
      case base::Wake::kInterrupted:
        co_return os::interruptedError(host, port);
      case base::Wake::kTimedOut:
        break;
      case base::Wake::kReady:
        if (int outcome = connectOutcome(socket); outcome != kStillConnecting)
          co_return outcome;
        break;
    }
  }
}

// A lookup is looked at after 1 ms, then at twice the interval each time up to this: a quick
// answer is taken quickly, and a slow one costs few wake-ups.
constexpr int kLongestLookupCheckMs = 64;

// The addresses to try for `host`:`port`, as os::startResolve gives them; a time-out or an
// interrupt gives up the lookup.
base::Task<base::Result<std::vector<os::Endpoint>>> resolve(std::string_view host, int64_t port,
                                                            const os::Deadline& deadline) {
  auto started = os::startResolve(host, port);
  if (!started)
    co_return started.error();
  std::unique_ptr<os::Lookup> lookup = std::move(started->pending);
  if (!lookup)
    co_return std::move(started->endpoints);
  for (int interval = 1; !lookup->done();
       interval = std::min(2 * interval, kLongestLookupCheckMs)) {
    std::optional<int> left = os::remainingMs(deadline);
    if (left && *left == 0)
      co_return os::timeoutError(host, port);
    const base::Wake woke = co_await base::sleepFor(std::min(left.value_or(interval), interval));
    if (woke == base::Wake::kInterrupted)
      co_return os::interruptedError(host, port);
  }
  co_return lookup->endpoints();
}

}  // namespace

base::Task<base::Result<base::UniqueSocket>> dial(std::string host, int64_t port, int64_t timeout) {
  if (timeout < 0)
    co_return os::timeoutError(host, port);
  if (port < 1 || port > 65535)
    co_return base::Error(fmt::format("dial tcp {}: invalid port", joinHostPort(host, port)));
  os::Deadline deadline;
  // Beyond a few centuries a bound is no bound; this also keeps the arithmetic in range.
  if (timeout > 0 && timeout < (int64_t{1} << 33))
    deadline = os::Clock::now() + std::chrono::seconds(timeout);

  const auto endpoints = co_await resolve(host, port, deadline);
  if (!endpoints)
    co_return endpoints.error();
  std::optional<base::Error> firstError;
  for (const os::Endpoint& endpoint : *endpoints) {
    Connecting connecting = startConnect(endpoint);
    int error = connecting.error;
    if (connecting.pending) {
      const base::Result<int> outcome =
          co_await awaitConnect(connecting.socket.get(), host, port, deadline);
      if (!outcome)
        co_return outcome.error();
      error = *outcome;
    }
    if (error == 0) {
      os::tuneConnection(connecting.socket.get());
      co_return std::move(connecting.socket);
    }
    if (!firstError) {
      firstError = base::Error(fmt::format("dial tcp {}: {}: {}", endpoint.text, connecting.step,
                                           base::socketErrorText(error)));
    }
  }
  if (firstError)
    co_return *firstError;
  co_return base::Error(fmt::format("lookup {}: no such host", host));
}

base::Result<base::UniqueSocket> dialTcp(std::string_view host, int64_t port, int64_t timeout) {
  return base::runBlocking(dial(std::string(host), port, timeout));
}

}  // namespace ssh
