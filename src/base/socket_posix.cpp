// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/socket.hpp"
#include "base/socket_os.hpp"

namespace base {

void closeSocket(SocketHandle socket) {
  ::close(socket);
}

// The flags are read first, so the set call is skipped when the socket is already non-blocking. A
// negative handle or a failed F_GETFL leaves the socket as it is.
void setNonBlocking(SocketHandle socket) {
  int flags = socket >= 0 ? ::fcntl(socket, F_GETFL) : -1;
  if (flags >= 0 && (flags & O_NONBLOCK) == 0)
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

// The identity is the raw bytes of st_dev followed by st_ino: compare it as bytes, not as text. A
// number now held by a file that is not a socket yields an empty identity.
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

// poll ignores a negative descriptor, so with kNoSocket only the interrupt descriptor can wake it.
// EINTR is retried until the run is marked interrupted; then the negative result is returned.
int os::pollBesideInterrupt(SocketHandle socket, Ready ready, int timeoutMs) {
  short events = ready == Ready::kToRead    ? POLLIN
                 : ready == Ready::kToWrite ? POLLOUT
                                            : static_cast<short>(POLLIN | POLLOUT);
  pollfd fds[2] = {{socket, events, 0}, {interruptHandle(), POLLIN, 0}};
  int n;
  do
    n = ::poll(fds, 2, timeoutMs);
  while (n < 0 && errno == EINTR && interruptSignal() == 0);
  return n;
}

Result<std::pair<UniqueSocket, UniqueSocket>> socketPair() {
  int fds[2];
  // Non-blocking and close-on-exec are set when the pair is created, so neither end exists without
  // them.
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
  // EINTR counts as would-block, so the caller retries after its next wait instead of failing.
  return {errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Io::kWouldBlock
                                                                    : Io::kFailed};
}

}  // namespace

Transfer receiveSome(SocketHandle socket, char* data, size_t size) {
  return transferred(::recv(socket, data, size, 0));
}

Transfer sendSome(SocketHandle socket, const char* data, size_t size) {
  // MSG_NOSIGNAL makes a send to a gone peer fail with EPIPE instead of raising SIGPIPE. A send
  // that returns 0 does not mean the stream ended, so it is reported as kWouldBlock, not kEnd.
  ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
  return n == 0 ? Transfer{Io::kWouldBlock} : transferred(n);
}

void shutdownSending(SocketHandle socket) {
  ::shutdown(socket, SHUT_WR);
}

namespace {

// The key under which the interrupt's descriptor wakes a set.
const char kInterruptKey = 0;

}  // namespace

struct SocketSet::State {
  int epoll = -1;
  int interrupt = -1;  // the interrupt's descriptor, once it is in the set
  // At most 256 ready sockets come back from one wait. epoll is level-triggered here, so the rest
  // show up on the next wait.
  std::vector<epoll_event> events = std::vector<epoll_event>(256);
};

SocketSet::SocketSet() : state_(std::make_unique<State>()) {
  state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
}

SocketSet::~SocketSet() {
  if (state_->epoll >= 0)
    ::close(state_->epoll);
}

bool SocketSet::ok() const {
  return state_->epoll >= 0;
}

void SocketSet::watch(SocketHandle socket, bool read, bool write, const void* key) {
  if (!read && !write) {
    // A socket left in would still report a hang-up, whatever it is waited for.
    ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, socket, nullptr);
    return;
  }
  epoll_event event{};
  event.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  event.data.ptr = const_cast<void*>(key);
  // MOD is tried first and ADD is used on ENOENT, so callers need not track whether a socket is
  // already in the set. The same call replaces the key.
  if (::epoll_ctl(state_->epoll, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT)
    ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, socket, &event);
}

Wake SocketSet::wait(int timeoutMs, std::vector<Event>& ready) {
  ready.clear();
  State& st = *state_;
  // The interrupt descriptor joins the set once, on the first wait after it exists. It is reported
  // under kInterruptKey so the loop below can tell it apart.
  if (st.interrupt < 0 && interruptHandle() >= 0) {
    st.interrupt = interruptHandle();
    watch(st.interrupt, true, false, &kInterruptKey);
  }
  if (interruptSignal() != 0)
    return Wake::kInterrupted;
  int n;
  do
    n = ::epoll_wait(st.epoll, st.events.data(), static_cast<int>(st.events.size()), timeoutMs);
  while (n < 0 && errno == EINTR && interruptSignal() == 0);
  if (interruptSignal() != 0)
    return Wake::kInterrupted;
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = st.events[static_cast<size_t>(i)];
    if (e.data.ptr == &kInterruptKey)
      return Wake::kInterrupted;
    // epoll reports errors and hang-ups even when they were not asked for. Both flags are set, so
    // whichever transfer comes next finds the fault.
    bool fault = (e.events & (EPOLLERR | EPOLLHUP)) != 0;
    ready.push_back(
        {e.data.ptr, fault || (e.events & EPOLLIN) != 0, fault || (e.events & EPOLLOUT) != 0});
  }
  // A wait that failed otherwise counts as a wake-up: the caller's next step finds the fault.
  return n == 0 ? Wake::kTimedOut : Wake::kReady;
}

}  // namespace base
