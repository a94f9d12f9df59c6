// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ssh/agent_os.hpp"

namespace ssh {
namespace {

// A full listen queue makes a connect fail at once rather than wait; it is tried again.
constexpr int kConnectRetryMs = 20;

// Milliseconds left until `until`, rounded up and clamped to 0 through 2^30 so the result fits an
// int; 0 means the deadline has passed. Example: 1.2 ms left gives 2. `until` must be set, which
// connectUnix always does.
int msLeft(const AgentDeadline& until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - AgentClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, int64_t{1} << 30));
}

// A non-blocking connection to the unix socket at `path`.
base::Result<base::UniqueSocket> connectUnix(const std::string& path, int64_t seconds) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs a byte for the terminating NUL, which the zero-initialised address already
  // holds after the memcpy. On Linux, where sun_path is 108 bytes, a 107-byte path fits and a
  // 108-byte one does not.
  if (path.size() >= sizeof address.sun_path)
    return base::Error("the path is too long for a socket");
  std::memcpy(address.sun_path, path.data(), path.size());
  // The socket is non-blocking from the start, so connect never waits inside the kernel. CLOEXEC
  // keeps it out of child processes.
  base::UniqueSocket fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0)
    return base::Error(base::socketErrorText(errno));
  AgentDeadline until = AgentClock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return fd;
    if (errno == EINTR)
      continue;
    // Any error other than EAGAIN (a full listen queue) ends the attempt at once.
    if (errno != EAGAIN)
      return base::Error(base::socketErrorText(errno));
    if (msLeft(until) == 0)
      return base::Error(fmt::format("no room to connect within {} seconds", seconds));
    // Waits on no socket for 20 ms, or for the time left if that is less. Only an interrupt ends
    // the attempt; any other wake tries connect again.
    if (base::waitForSocket(base::kNoSocket, base::Ready::kToRead,
                            std::min(kConnectRetryMs, msLeft(until))) == base::Wake::kInterrupted)
      return base::Error("interrupted");
  }
}

}  // namespace

base::Result<AgentConnection> connectAgent(int64_t seconds, const std::string& socketPath) {
  // The one environment variable read, and only for a server that asks for the agent.
  const char* path = socketPath.empty() ? std::getenv("SSH_AUTH_SOCK") : socketPath.c_str();
  // An unset and an empty SSH_AUTH_SOCK are treated alike.
  if (path == nullptr || *path == '\0')
    return base::Error("ssh: agent requested but SSH_AUTH_SOCK is not set");
  auto socket = connectUnix(path, seconds);
  if (!socket)
    return base::Error::wrap(fmt::format("ssh: cannot reach the agent at {}", path),
                             socket.error());
  std::string name = fmt::format("the agent at {}", path);
  // release hands the descriptor to the stream, which owns it (owned is true) and closes it.
  return AgentConnection{path, socketStream(socket->release(), true, std::move(name), seconds)};
}

// Clears only O_NONBLOCK and keeps the other flags; if F_GETFL fails, the socket is left as it is.
void makeBlocking(base::SocketHandle socket) {
  int flags = ::fcntl(socket, F_GETFL);
  if (flags >= 0)
    ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace ssh
