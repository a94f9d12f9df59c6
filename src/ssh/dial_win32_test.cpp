// SPDX-License-Identifier: Apache-2.0
// Dialling through Winsock, run under Windows or Wine.

#include <gtest/gtest.h>

#include <string>

#include "base/win32.hpp"
#include "ssh/dial.hpp"

namespace ssh {
namespace {

// A loopback listener and its port.
struct Listener {
  Listener() : listening(base::listenOnLoopback(16)), port(listening.port) {
    EXPECT_NE(listening.socket.get(), base::kNoSocket);
  }
  base::LoopbackListener listening;
  int port;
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
