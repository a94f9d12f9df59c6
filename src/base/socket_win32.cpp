// SPDX-License-Identifier: Apache-2.0
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "base/socket.hpp"
#include "base/socket_api.hpp"
#include "base/socket_os.hpp"
#include "base/win32.hpp"

namespace base {
namespace {

// Winsock must be started before any socket call; once for the whole process.
const bool winsockStarted = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

}  // namespace

LoopbackListener listenOnLoopback(int backlog) {
  UniqueSocket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address = loopbackAddress(0);
  int size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if (listener.get() == kNoSocket || ::bind(listener.get(), raw, size) != 0 ||
      ::listen(listener.get(), backlog) != 0 || ::getsockname(listener.get(), raw, &size) != 0)
    return {};
  return {std::move(listener), ntohs(address.sin_port)};
}

bool loopbackPair(UniqueSocket& reader, UniqueSocket& writer) {
  LoopbackListener listener = listenOnLoopback(1);
  if (listener.socket.get() == kNoSocket)
    return false;
  sockaddr_in address = loopbackAddress(listener.port);
  UniqueSocket out(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (out.get() == kNoSocket ||
      ::connect(out.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return false;
  UniqueSocket in(::accept(listener.socket.get(), nullptr, nullptr));
  if (in.get() == kNoSocket)
    return false;
  reader = std::move(in);
  writer = std::move(out);
  return true;
}

void closeSocket(SocketHandle socket) {
  ::closesocket(socket);
}

void setNonBlocking(SocketHandle socket) {
  u_long on = 1;
  ::ioctlsocket(socket, FIONBIO, &on);
}

std::string socketIdentity(SocketHandle socket) {
  // A connection's two addresses are unique among open connections; a socket that lost its
  // peer still has its own address.
  sockaddr_storage local{}, peer{};
  int localSize = sizeof local, peerSize = sizeof peer;
  if (socket == kNoSocket ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
    return {};
  std::string identity(reinterpret_cast<const char*>(&local), static_cast<size_t>(localSize));
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0)
    identity.append(reinterpret_cast<const char*>(&peer), static_cast<size_t>(peerSize));
  return identity;
}

int lastSocketError() {
  return ::WSAGetLastError();
}

std::string socketErrorText(int code) {
  // The texts of the POSIX errors these codes stand for, so a message reads the same whichever
  // system printed it.
  static constexpr struct {
    int code;
    const char* text;
  } kTexts[] = {
      {WSAECONNREFUSED, "connection refused"},
      {WSAETIMEDOUT, "connection timed out"},
      {WSAEHOSTUNREACH, "no route to host"},
      {WSAENETUNREACH, "network is unreachable"},
      {WSAENETDOWN, "network is down"},
      {WSAECONNRESET, "connection reset by peer"},
      {WSAECONNABORTED, "software caused connection abort"},
      {WSAEADDRNOTAVAIL, "cannot assign requested address"},
      {WSAEADDRINUSE, "address already in use"},
      {WSAEAFNOSUPPORT, "address family not supported by protocol"},
      {WSAEACCES, "permission denied"},
      {WSAEMFILE, "too many open files"},
      {WSAENOBUFS, "no buffer space available"},
  };
  for (const auto& entry : kTexts)
    if (entry.code == code)
      return entry.text;
  return windowsErrorText(static_cast<unsigned long>(code));
}

int os::pollBesideInterrupt(SocketHandle socket, Ready ready, int timeoutMs) {
  short events = ready == Ready::kToRead    ? POLLIN
                 : ready == Ready::kToWrite ? POLLOUT
                                            : static_cast<short>(POLLIN | POLLOUT);
  // WSAPoll takes any number of sockets; select's 64-socket set is never used here.
  WSAPOLLFD fds[2];
  ULONG count = 0;
  if (SocketHandle wake = interruptHandle(); wake != kNoSocket)
    fds[count++] = {wake, POLLIN, 0};
  if (socket != kNoSocket)
    fds[count++] = {socket, events, 0};
  if (count > 0)
    return ::WSAPoll(fds, count, timeoutMs);
  ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  return 0;
}

Result<std::pair<UniqueSocket, UniqueSocket>> socketPair() {
  UniqueSocket in, out;
  if (!loopbackPair(in, out))
    return Error("loopback pair: " + socketErrorText(lastSocketError()));
  // Small writes, such as a wake-up byte or a key exchange packet, go out at once.
  BOOL on = TRUE;
  for (SocketHandle end : {in.get(), out.get()}) {
    ::setsockopt(end, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setNonBlocking(end);
  }
  return std::pair(std::move(in), std::move(out));
}

namespace {

Transfer transferred(int n) {
  if (n > 0)
    return {Io::kDone, static_cast<size_t>(n)};
  if (n == 0)
    return {Io::kEnd};
  return {::WSAGetLastError() == WSAEWOULDBLOCK ? Io::kWouldBlock : Io::kFailed};
}

int chunk(size_t size) {
  return static_cast<int>(std::min<size_t>(size, 1 << 30));
}

}  // namespace

Transfer receiveSome(SocketHandle socket, char* data, size_t size) {
  return transferred(::recv(socket, data, chunk(size), 0));
}

Transfer sendSome(SocketHandle socket, const char* data, size_t size) {
  int n = ::send(socket, data, chunk(size), 0);
  return n == 0 ? Transfer{Io::kWouldBlock} : transferred(n);
}

void shutdownSending(SocketHandle socket) {
  ::shutdown(socket, SD_SEND);
}

// WSAPoll looks at every socket it is given, so a wait costs in proportion to the whole set;
// the set only spares rebuilding the list for each wait.
struct SocketSet::State {
  std::vector<WSAPOLLFD> fds;
  std::vector<const void*> keys;  // keys[i] for fds[i]
  std::unordered_map<SocketHandle, size_t> at;
};

SocketSet::SocketSet() : state_(std::make_unique<State>()) {}

SocketSet::~SocketSet() = default;

bool SocketSet::ok() const {
  return true;
}

void SocketSet::watch(SocketHandle socket, bool read, bool write, const void* key) {
  State& st = *state_;
  auto found = st.at.find(socket);
  if (!read && !write) {
    if (found == st.at.end())
      return;
    size_t i = found->second;
    st.at.erase(found);
    if (i + 1 != st.fds.size()) {
      st.fds[i] = st.fds.back();
      st.keys[i] = st.keys.back();
      st.at[st.fds[i].fd] = i;
    }
    st.fds.pop_back();
    st.keys.pop_back();
    return;
  }
  short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  if (found == st.at.end()) {
    st.at.emplace(socket, st.fds.size());
    st.fds.push_back({socket, events, 0});
    st.keys.push_back(key);
  } else {
    st.fds[found->second].events = events;
    st.keys[found->second] = key;
  }
}

Wake SocketSet::wait(int timeoutMs, std::vector<Event>& ready) {
  ready.clear();
  State& st = *state_;
  if (interruptSignal() != 0)
    return Wake::kInterrupted;
  // The interrupt's socket goes last for this one wait.
  SocketHandle wake = interruptHandle();
  if (wake != kNoSocket)
    st.fds.push_back({wake, POLLIN, 0});
  int n = 0;
  if (!st.fds.empty())
    n = ::WSAPoll(st.fds.data(), static_cast<ULONG>(st.fds.size()), timeoutMs);
  else
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (wake != kNoSocket)
    st.fds.pop_back();
  if (interruptSignal() != 0)
    return Wake::kInterrupted;
  for (size_t i = 0; n > 0 && i < st.fds.size(); ++i) {
    short got = st.fds[i].revents;
    if (got == 0)
      continue;
    bool fault = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    ready.push_back({st.keys[i], fault || (got & (POLLIN | POLLRDNORM)) != 0,
                     fault || (got & (POLLOUT | POLLWRNORM)) != 0});
  }
  // A poll that failed counts as a wake-up: the caller's next step finds the fault.
  return n == 0 ? Wake::kTimedOut : Wake::kReady;
}

}  // namespace base
