#include "ssh/dial.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/interrupt.hpp"

namespace ssh {

using Clock = std::chrono::steady_clock;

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

namespace {

std::string errnoText(int err) {
  return base::lowerFirst(std::strerror(err));
}

// A pending getaddrinfo_a request. Its memory must stay put until glibc is done with it,
// which after a time-out may be later than our return.
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
};

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

std::optional<int> remainingMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline)
    return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)) : 0;
}

base::Error timeoutError(std::string_view host, int64_t port) {
  return base::Error(fmt::format("dial tcp {}: i/o timeout", joinHostPort(host, port)));
}

base::Error interruptedError(std::string_view host, int64_t port) {
  return base::Error(fmt::format("dial tcp {}: interrupted", joinHostPort(host, port)));
}

// gai_suspend cannot wait on a descriptor, so a lookup is waited for in slices this long and
// the interrupt checked between them.
constexpr int kLookupSliceMs = 100;

// Gives up a pending lookup. While glibc still owns the request, a helper waits for it and
// frees it afterwards.
void abandonLookup(std::unique_ptr<Lookup> lookup) {
  if (gai_cancel(&lookup->cb) == EAI_NOTCANCELED) {
    std::thread([l = std::move(lookup)]() mutable {
      gaicb* pending[1] = {&l->cb};
      while (gai_error(&l->cb) == EAI_INPROGRESS)
        gai_suspend(pending, 1, nullptr);
      if (l->cb.ar_result)
        freeaddrinfo(l->cb.ar_result);
    }).detach();
  } else if (lookup->cb.ar_result) {
    freeaddrinfo(lookup->cb.ar_result);
  }
}

// Resolves `host` for TCP, giving up at `deadline`.
base::Result<AddrInfoPtr> resolve(std::string_view host, int64_t port,
                                  const std::optional<Clock::time_point>& deadline) {
  // Address literals need no lookup, and so no helper thread of getaddrinfo_a.
  std::string literal(unbracketHost(host));
  addrinfo numeric{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_protocol = IPPROTO_TCP;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(literal.c_str(), nullptr, &numeric, &found) == 0)
    return AddrInfoPtr(found);

  auto lookup = std::make_unique<Lookup>();
  lookup->name = std::move(literal);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_protocol = IPPROTO_TCP;
  lookup->cb.ar_name = lookup->name.c_str();
  lookup->cb.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->cb};
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (rc != 0)
    return base::Error(fmt::format("lookup {}: {}", host, base::lowerFirst(gai_strerror(rc))));
  while ((rc = gai_error(&lookup->cb)) == EAI_INPROGRESS) {
    std::optional<int> left = remainingMs(deadline);
    if (left && *left == 0) {
      abandonLookup(std::move(lookup));
      return timeoutError(host, port);
    }
    if (base::interruptSignal() != 0) {
      abandonLookup(std::move(lookup));
      return interruptedError(host, port);
    }
    int slice = std::min(left.value_or(kLookupSliceMs), kLookupSliceMs);
    timespec ts{0, static_cast<long>(slice) * 1000000L};
    gai_suspend(list, 1, &ts);
  }
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : base::lowerFirst(gai_strerror(rc));
    if (rc == EAI_SYSTEM)
      why = errnoText(errno);
    return base::Error(fmt::format("lookup {}: {}", host, why));
  }
  return AddrInfoPtr(lookup->cb.ar_result);
}

std::string numericAddress(const addrinfo* ai, int64_t port) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (ai->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text,
              sizeof text);
  } else if (ai->ai_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
              sizeof text);
  }
  return joinHostPort(text, port);
}

void setPort(addrinfo* ai, int64_t port) {
  if (ai->ai_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port = htons(static_cast<uint16_t>(port));
  else if (ai->ai_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port = htons(static_cast<uint16_t>(port));
}

// Keep-alive probes notice a peer that vanished while a long command runs.
void enableKeepAlive(int fd) {
  int on = 1, idle = 15, interval = 15, count = 4;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

base::Result<UniqueFd> dialTcp(std::string_view host, int64_t port, int64_t timeout) {
  if (timeout < 0)
    return timeoutError(host, port);
  if (port < 1 || port > 65535)
    return base::Error(fmt::format("dial tcp {}: invalid port", joinHostPort(host, port)));
  std::optional<Clock::time_point> deadline;
  // Beyond a few centuries a bound is no bound; this also keeps the arithmetic in range.
  if (timeout > 0 && timeout < (int64_t{1} << 33))
    deadline = Clock::now() + std::chrono::seconds(timeout);

  auto resolved = resolve(host, port, deadline);
  if (!resolved)
    return resolved.error();

  std::optional<base::Error> firstError;
  for (addrinfo* ai = resolved->get(); ai != nullptr; ai = ai->ai_next) {
    setPort(ai, port);
    UniqueFd fd(
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      if (!firstError) {
        firstError = base::Error(
            fmt::format("dial tcp {}: socket: {}", numericAddress(ai, port), errnoText(errno)));
      }
      continue;
    }
    int err = 0;
    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p[2] = {{fd.get(), POLLOUT, 0}, {base::interruptFd(), POLLIN, 0}};
        for (;;) {
          std::optional<int> left = remainingMs(deadline);
          if (left && *left == 0)
            return timeoutError(host, port);
          if (base::interruptSignal() != 0)
            return interruptedError(host, port);
          int n = poll(p, 2, left ? *left : -1);
          if (n < 0 && errno == EINTR)
            continue;
          if (n < 0) {
            err = errno;
            break;
          }
          if (n == 0 || (p[0].revents == 0))
            continue;
          socklen_t len = sizeof err;
          getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    if (err != 0) {
      if (!firstError) {
        firstError = base::Error(
            fmt::format("dial tcp {}: connect: {}", numericAddress(ai, port), errnoText(err)));
      }
      continue;
    }
    enableKeepAlive(fd.get());
    return fd;
  }
  if (firstError)
    return *firstError;
  return base::Error(fmt::format("lookup {}: no such host", host));
}

}  // namespace ssh
