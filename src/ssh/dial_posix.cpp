#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "ssh/dial.hpp"
#include "ssh/dial_os.hpp"

namespace ssh::os {
namespace {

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

base::Result<AddrInfoPtr> lookUp(std::string_view host, int64_t port, const Deadline& deadline) {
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
      why = base::socketErrorText(errno);
    return base::Error(fmt::format("lookup {}: {}", host, why));
  }
  return AddrInfoPtr(lookup->cb.ar_result);
}

Endpoint endpointOf(const addrinfo* ai, int64_t port) {
  Endpoint endpoint{ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                    std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen), ""};
  char text[INET6_ADDRSTRLEN] = "?";
  auto* raw = reinterpret_cast<sockaddr*>(endpoint.address.data());
  if (ai->ai_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(raw);
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (ai->ai_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(raw);
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  endpoint.text = joinHostPort(text, port);
  return endpoint;
}

}  // namespace

base::Result<std::vector<Endpoint>> resolve(std::string_view host, int64_t port,
                                            const Deadline& deadline) {
  auto found = lookUp(host, port, deadline);
  if (!found)
    return found.error();
  std::vector<Endpoint> endpoints;
  for (const addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next)
    endpoints.push_back(endpointOf(ai, port));
  return endpoints;
}

Connecting startConnect(const Endpoint& endpoint) {
  Connecting out;
  out.socket = base::UniqueSocket(::socket(
      endpoint.family, endpoint.socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, endpoint.protocol));
  if (out.socket.get() < 0) {
    out.error = errno;
    out.step = "socket";
    return out;
  }
  const auto* address = reinterpret_cast<const sockaddr*>(endpoint.address.data());
  if (::connect(out.socket.get(), address, static_cast<socklen_t>(endpoint.address.size())) != 0) {
    out.error = errno;
    if (out.error == EINPROGRESS) {
      out.error = 0;
      out.pending = true;
    }
  }
  return out;
}

int connectOutcome(base::SocketHandle socket) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
    return errno;
  if (error != 0)
    return error;
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
    return errno == ENOTCONN ? kStillConnecting : errno;
  return 0;
}

void tuneConnection(base::SocketHandle socket) {
  // Keep-alive probes notice a peer that vanished while a long command runs.
  int on = 1, idle = 15, interval = 15, count = 4;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace ssh::os
