#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/socket.hpp"
#include "base/socket_os.hpp"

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

}  // namespace base
