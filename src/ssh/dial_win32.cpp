// SPDX-License-Identifier: Apache-2.0
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#include <fmt/format.h>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// A lookup on a helper thread: Windows has no lookup that an interrupt can cut short, so the
// caller waits for this in slices and may leave it behind, which the thread then cleans up.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int error = 0;
  AddrInfoPtr result;
};

constexpr int kLookupSliceMs = 100;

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

}  // namespace

base::Result<std::vector<Endpoint>> resolve(std::string_view host, int64_t port,
                                            const Deadline& deadline) {
  std::wstring name = base::widen(unbracketHost(host));
  // Address literals need no lookup, and so no helper thread.
  ADDRINFOW numeric = tcpHints(AI_NUMERICHOST);
  ADDRINFOW* found = nullptr;
  if (GetAddrInfoW(name.c_str(), nullptr, &numeric, &found) == 0)
    return endpointsOf(AddrInfoPtr(found).get(), port);

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, name] {
    ADDRINFOW hints = tcpHints(0);
    ADDRINFOW* result = nullptr;
    int rc = GetAddrInfoW(name.c_str(), nullptr, &hints, &result);
    std::lock_guard lock(lookup->mutex);
    lookup->error = rc == 0 ? 0 : WSAGetLastError();
    lookup->result.reset(result);
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  while (!lookup->finished) {
    std::optional<int> left = remainingMs(deadline);
    if (left && *left == 0)
      return timeoutError(host, port);
    if (base::interruptSignal() != 0)
      return interruptedError(host, port);
    int slice = std::min(left.value_or(kLookupSliceMs), kLookupSliceMs);
    lookup->done.wait_for(lock, std::chrono::milliseconds(slice));
  }
  if (lookup->error != 0)
    return base::Error(fmt::format("lookup {}: {}", host, lookupErrorText(lookup->error)));
  return endpointsOf(lookup->result.get(), port);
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
