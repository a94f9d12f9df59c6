// SPDX-License-Identifier: Apache-2.0
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#include <fmt/format.h>
#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/interrupt.hpp"
#include "base/win32.hpp"
#include "ssh/dial.hpp"
#include "ssh/dial_os.hpp"

namespace ssh::os {
namespace {

struct AddrInfoDeleter {
  void operator()(ADDRINFOW* ai) const { FreeAddrInfoW(ai); }
};
using AddrInfoPtr = std::unique_ptr<ADDRINFOW, AddrInfoDeleter>;

// The answer of a lookup on a helper thread: Windows has no lookup that an interrupt can cut
// short, so the caller checks on it now and then and may leave it behind, which the thread then
// cleans up.
struct Answer {
  std::mutex mutex;
  bool finished = false;
  int error = 0;
  AddrInfoPtr result;
};

ADDRINFOW tcpHints(int flags) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

std::string lookupErrorText(int code) {
  switch (code) {
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return "no such host";
    case WSATRY_AGAIN:
      return "temporary failure in name resolution";
    case WSANO_RECOVERY:
      return "non-recoverable failure in name resolution";
    default:
      return base::socketErrorText(code);
  }
}

class ThreadLookup final : public Lookup {
 public:
  ThreadLookup(std::string_view host, int64_t port, std::shared_ptr<Answer> answer)
      : host_(host), port_(port), answer_(std::move(answer)) {}
  bool done() override {
    std::lock_guard lock(answer_->mutex);
    return answer_->finished;
  }
  base::Result<std::vector<Endpoint>> endpoints() override {
    std::lock_guard lock(answer_->mutex);
    if (answer_->error != 0)
      return base::Error(fmt::format("lookup {}: {}", host_, lookupErrorText(answer_->error)));
    return endpointsOf(answer_->result.get(), port_);
  }

 private:
  std::string host_;
  int64_t port_;
  std::shared_ptr<Answer> answer_;
};

}  // namespace

base::Result<Resolution> startResolve(std::string_view host, int64_t port) {
  std::wstring name = base::widen(unbracketHost(host));
  // Address literals need no lookup, and so no helper thread.
  ADDRINFOW numeric = tcpHints(AI_NUMERICHOST);
  ADDRINFOW* found = nullptr;
  if (GetAddrInfoW(name.c_str(), nullptr, &numeric, &found) == 0)
    return Resolution{endpointsOf(AddrInfoPtr(found).get(), port), nullptr};

  auto answer = std::make_shared<Answer>();
  try {
    std::thread([answer, name] {
      ADDRINFOW hints = tcpHints(0);
      ADDRINFOW* result = nullptr;
      int rc = GetAddrInfoW(name.c_str(), nullptr, &hints, &result);
      std::lock_guard lock(answer->mutex);
      answer->error = rc == 0 ? 0 : WSAGetLastError();
      answer->result.reset(result);
      answer->finished = true;
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error(fmt::format("lookup {}: cannot start the lookup: {}", host, e.what()));
  }
  return Resolution{{}, std::make_unique<ThreadLookup>(host, port, std::move(answer))};
}

base::UniqueSocket openSocket(const Endpoint& endpoint) {
  base::UniqueSocket socket(WSASocketW(endpoint.family, endpoint.socketType, endpoint.protocol,
                                       nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.get() != base::kNoSocket)
    base::setNonBlocking(socket.get());
  return socket;
}

const int kConnectGoesOn = WSAEWOULDBLOCK;
const int kNotConnected = WSAENOTCONN;

void tuneConnection(base::SocketHandle socket) {
  // Keep-alive probes notice a peer that vanished while a long command runs: after 15 s of
  // silence, every 15 s.
  tcp_keepalive keepAlive{1, 15000, 15000};
  DWORD returned = 0;
  WSAIoctl(socket, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned, nullptr,
           nullptr);
  BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace ssh::os
