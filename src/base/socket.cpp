#include "base/socket.hpp"

namespace base {

UniqueSocket& UniqueSocket::operator=(UniqueSocket&& other) noexcept {
  if (this != &other) {
    if (socket_ != kNoSocket)
      closeSocket(socket_);
    socket_ = other.release();
  }
  return *this;
}

UniqueSocket::~UniqueSocket() {
  if (socket_ != kNoSocket)
    closeSocket(socket_);
}

SocketHandle UniqueSocket::release() {
  SocketHandle socket = socket_;
  socket_ = kNoSocket;
  return socket;
}

}  // namespace base
