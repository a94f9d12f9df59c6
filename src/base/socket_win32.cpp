// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <iterator>
#include <utility>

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

}  // namespace base
