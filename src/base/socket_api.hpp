// SPDX-License-Identifier: Apache-2.0
#pragma once

// The BSD socket interface that POSIX and Winsock share (sockaddr_in, sockaddr_in6, htons,
// inet_ntop), for code that uses only that much; each system keeps it in headers of its own.

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>

namespace base {

/// 127.0.0.1:`port` (0: any free port), as bind and connect take it.
inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace base
