#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/socket.hpp"

namespace base {

void closeSocket(SocketHandle socket) {
  ::close(socket);
}

void setNonBlocking(SocketHandle socket) {
  int flags = socket >= 0 ? ::fcntl(socket, F_GETFL) : -1;
  if (flags >= 0 && (flags & O_NONBLOCK) == 0)
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

std::string socketIdentity(SocketHandle socket) {
  struct stat st {};
  if (socket < 0 || ::fstat(socket, &st) != 0 || !S_ISSOCK(st.st_mode))
    return {};
  std::string identity(sizeof st.st_dev + sizeof st.st_ino, '\0');
  std::memcpy(identity.data(), &st.st_dev, sizeof st.st_dev);
  std::memcpy(identity.data() + sizeof st.st_dev, &st.st_ino, sizeof st.st_ino);
  return identity;
}

int lastSocketError() {
  return errno;
}

std::string socketErrorText(int code) {
  return lowerFirst(std::strerror(code));
}

Result<std::pair<UniqueSocket, UniqueSocket>> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return Error("socketpair: " + socketErrorText(errno));
  return std::pair(UniqueSocket(fds[0]), UniqueSocket(fds[1]));
}

namespace {

Transfer transferred(ssize_t n) {
  if (n > 0)
    return {Io::kDone, static_cast<size_t>(n)};
  if (n == 0)
    return {Io::kEnd};
  return {errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Io::kWouldBlock
                                                                    : Io::kFailed};
}

}  // namespace

Transfer receiveSome(SocketHandle socket, char* data, size_t size) {
  return transferred(::recv(socket, data, size, 0));
}

Transfer sendSome(SocketHandle socket, const char* data, size_t size) {
  ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
  return n == 0 ? Transfer{Io::kWouldBlock} : transferred(n);
}

void shutdownSending(SocketHandle socket) {
  ::shutdown(socket, SHUT_WR);
}

Wake waitForSockets(std::span<SocketWatch> watches, int timeoutMs) {
  if (interruptSignal() != 0)
    return Wake::kInterrupted;
  // The common wait on one socket needs no allocation. poll() leaves out negative
  // descriptors, as kNoSocket entries must be.
  pollfd few[4];
  std::vector<pollfd> many;
  const size_t count = watches.size() + 1;
  if (count > std::size(few))
    many.resize(count);
  pollfd* fds = many.empty() ? few : many.data();
  for (size_t i = 0; i < watches.size(); ++i) {
    const SocketWatch& w = watches[i];
    fds[i] = {w.socket, static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0)), 0};
  }
  fds[count - 1] = {interruptHandle(), POLLIN, 0};
  int n;
  do
    n = ::poll(fds, count, timeoutMs);
  while (n < 0 && errno == EINTR && interruptSignal() == 0);
  if (interruptSignal() != 0 || (n > 0 && (fds[count - 1].revents & POLLIN) != 0))
    return Wake::kInterrupted;
  for (size_t i = 0; i < watches.size(); ++i) {
    short got = fds[i].revents;
    bool fault = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    watches[i].readable = fault || (got & POLLIN) != 0;
    watches[i].writable = fault || (got & POLLOUT) != 0;
  }
  // A poll that failed otherwise counts as a wake-up: the caller's next step finds the fault.
  return n == 0 ? Wake::kTimedOut : Wake::kReady;
}

}  // namespace base
