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

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A getaddrinfo_a request. Its memory must stay put until glibc is done with it, which for a
// lookup given up may be after we have gone on.
class AsyncLookup final : public Lookup {
 public:
  AsyncLookup(std::string_view host, int64_t port)
      : host_(host), name_(unbracketHost(host)), port_(port) {
    hints_.ai_family = AF_UNSPEC;
    hints_.ai_socktype = SOCK_STREAM;
    hints_.ai_protocol = IPPROTO_TCP;
    cb_.ar_name = name_.c_str();
    cb_.ar_request = &hints_;
  }
  AsyncLookup(const AsyncLookup&) = delete;
  AsyncLookup& operator=(const AsyncLookup&) = delete;
  ~AsyncLookup() override {
    if (cb_.ar_result)
      freeaddrinfo(cb_.ar_result);
  }

  // 0, or the EAI_ code of a request glibc would not take.
  int start() {
    gaicb* list[1] = {&cb_};
    return getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  }

  bool done() override { return gai_error(&cb_) != EAI_INPROGRESS; }

  base::Result<std::vector<Endpoint>> endpoints() override {
    int rc = gai_error(&cb_);
    if (rc != 0) {
      std::string why = rc == EAI_NONAME ? "no such host" : base::lowerFirst(gai_strerror(rc));
      if (rc == EAI_SYSTEM)
        why = base::socketErrorText(errno);
      return base::Error(fmt::format("lookup {}: {}", host_, why));
    }
    return endpointsOf(cb_.ar_result, port_);
  }

  // Gives up `lookup`. While glibc still owns the request, a helper waits for it and frees it
  // afterwards.
  static void abandon(std::unique_ptr<AsyncLookup> lookup) {
    if (lookup->done() || gai_cancel(&lookup->cb_) != EAI_NOTCANCELED)
      return;
    std::thread([l = std::move(lookup)] {
      gaicb* pending[1] = {&l->cb_};
      while (gai_error(&l->cb_) == EAI_INPROGRESS)
        gai_suspend(pending, 1, nullptr);
    }).detach();
  }

 private:
  std::string host_;  // as written, for messages
  std::string name_;
  int64_t port_;
  addrinfo hints_{};
  gaicb cb_{};
};

// Hands a lookup that is dropped unfinished to AsyncLookup::abandon.
class OwnedLookup final : public Lookup {
 public:
  explicit OwnedLookup(std::unique_ptr<AsyncLookup> lookup) : lookup_(std::move(lookup)) {}
  OwnedLookup(const OwnedLookup&) = delete;
  OwnedLookup& operator=(const OwnedLookup&) = delete;
  ~OwnedLookup() override { AsyncLookup::abandon(std::move(lookup_)); }
  bool done() override { return lookup_->done(); }
  base::Result<std::vector<Endpoint>> endpoints() override { return lookup_->endpoints(); }

 private:
  std::unique_ptr<AsyncLookup> lookup_;
};

}  // namespace

base::Result<Resolution> startResolve(std::string_view host, int64_t port) {
  // Address literals need no lookup, and so no helper thread of getaddrinfo_a.
  std::string literal(unbracketHost(host));
  addrinfo numeric{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_protocol = IPPROTO_TCP;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(literal.c_str(), nullptr, &numeric, &found) == 0)
    return Resolution{endpointsOf(AddrInfoPtr(found).get(), port), nullptr};

  auto lookup = std::make_unique<AsyncLookup>(host, port);
  if (int rc = lookup->start(); rc != 0)
    return base::Error(fmt::format("lookup {}: {}", host, base::lowerFirst(gai_strerror(rc))));
  return Resolution{{}, std::make_unique<OwnedLookup>(std::move(lookup))};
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
