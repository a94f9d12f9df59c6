// Dialling through Winsock, run under Windows or Wine.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>

#include "ssh/dial.hpp"

namespace ssh {
namespace {

// A loopback listener and its port.
struct Listener {
  Listener() : socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(socket.get(), raw, size), 0);
    EXPECT_EQ(::listen(socket.get(), 16), 0);
    EXPECT_EQ(::getsockname(socket.get(), raw, &size), 0);
    port = ntohs(address.sin_port);
  }
  base::UniqueSocket socket;
  int port = 0;
};

// Verify a reachable listener gives a connected socket, with and without a bound, by address
// literal and by name.
TEST(DialTcpWin32, ConnectsToListener) {
  Listener open;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (int64_t timeout : {0, 5}) {
      auto r = dialTcp(host, open.port, timeout);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_NE(r->get(), base::kNoSocket);
    }
  }
}

// Verify failures read as on POSIX, in our own words rather than Winsock's.
TEST(DialTcpWin32, ErrorsReadAsOnPosix) {
  int closedPort = 0;
  {
    Listener closed;
    closedPort = closed.port;
  }
  Listener open;
  const std::string refused = "127.0.0.1:" + std::to_string(closedPort);
  struct Case {
    int64_t port;
    int64_t timeout;
    std::string want;
  } cases[] = {
      {closedPort, 5, "dial tcp " + refused + ": connect: connection refused"},
      {open.port, -1, "dial tcp 127.0.0.1:" + std::to_string(open.port) + ": i/o timeout"},
      {0, 5, "dial tcp 127.0.0.1:0: invalid port"},
      {65536, 5, "dial tcp 127.0.0.1:65536: invalid port"},
  };
  for (const auto& c : cases) {
    auto r = dialTcp("127.0.0.1", c.port, c.timeout);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace ssh
