// SPDX-License-Identifier: Apache-2.0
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

}  // namespace

base::Result<std::vector<Endpoint>> resolve(std::string_view host, int64_t port,
                                            const Deadline& deadline) {
  // Address literals need no lookup, and so no helper thread of getaddrinfo_a.
  std::string literal(unbracketHost(host));
  addrinfo numeric{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_protocol = IPPROTO_TCP;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(literal.c_str(), nullptr, &numeric, &found) == 0)
    return endpointsOf(AddrInfoPtr(found).get(), port);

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
  return endpointsOf(AddrInfoPtr(lookup->cb.ar_result).get(), port);
}

base::UniqueSocket openSocket(const Endpoint& endpoint) {
  return base::UniqueSocket(::socket(
      endpoint.family, endpoint.socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, endpoint.protocol));
}

const int kConnectGoesOn = EINPROGRESS;
const int kNotConnected = ENOTCONN;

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
