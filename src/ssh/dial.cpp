#include "ssh/dial.hpp"

#include <fmt/format.h>
#include <algorithm>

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

std::optional<int> os::remainingMs(const Deadline& deadline) {
  if (!deadline)
    return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, int64_t{1} << 30));
}

namespace {

// Waits for a connect that went on to end. 0 when connected, else its error code; a time-out
// or an interrupt ends the whole dial.
base::Result<int> awaitConnect(base::SocketHandle socket, std::string_view host, int64_t port,
                               const os::Deadline& deadline) {
  for (;;) {
    std::optional<int> left = os::remainingMs(deadline);
    if (left && *left == 0)
      return os::timeoutError(host, port);
    switch (base::waitForSocket(socket, base::Ready::kToWrite, left.value_or(-1))) {
      case base::Wake::kInterrupted:
        return os::interruptedError(host, port);
      case base::Wake::kTimedOut:
        break;
      case base::Wake::kReady:
        if (int outcome = os::connectOutcome(socket); outcome != os::kStillConnecting)
          return outcome;
        break;
    }
  }
}

}  // namespace

base::Result<base::UniqueSocket> dialTcp(std::string_view host, int64_t port, int64_t timeout) {
  if (timeout < 0)
    return os::timeoutError(host, port);
  if (port < 1 || port > 65535)
    return base::Error(fmt::format("dial tcp {}: invalid port", joinHostPort(host, port)));
  os::Deadline deadline;
  // Beyond a few centuries a bound is no bound; this also keeps the arithmetic in range.
  if (timeout > 0 && timeout < (int64_t{1} << 33))
    deadline = os::Clock::now() + std::chrono::seconds(timeout);

  auto endpoints = os::resolve(host, port, deadline);
  if (!endpoints)
    return endpoints.error();
  std::optional<base::Error> firstError;
  for (const os::Endpoint& endpoint : *endpoints) {
    os::Connecting connecting = os::startConnect(endpoint);
    int error = connecting.error;
    if (connecting.pending) {
      auto outcome = awaitConnect(connecting.socket.get(), host, port, deadline);
      if (!outcome)
        return outcome.error();
      error = *outcome;
    }
    if (error == 0) {
      os::tuneConnection(connecting.socket.get());
      return std::move(connecting.socket);
    }
    if (!firstError) {
      firstError = base::Error(fmt::format("dial tcp {}: {}: {}", endpoint.text, connecting.step,
                                           base::socketErrorText(error)));
    }
  }
  if (firstError)
    return *firstError;
  return base::Error(fmt::format("lookup {}: no such host", host));
}

}  // namespace ssh
