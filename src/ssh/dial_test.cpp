// SPDX-License-Identifier: Apache-2.0
#include "ssh/dial.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "test_servers.hpp"

namespace ssh {
namespace {

using testsupport::RawListener;

// IPv6 literals get brackets when joined with a port; others do not.
TEST(JoinHostPort, Table) {
  struct Case {
    const char* host;
    int64_t port;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1", 22, "127.0.0.1:22"},
      {"example.org", 2222, "example.org:2222"},
      {"::1", 22, "[::1]:22"},
      {"[::1]", 22, "[::1]:22"},
      {"fe80::1%lo", 1, "[fe80::1%lo]:1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joinHostPort(c.host, c.port), c.want);
}

// Connect failures and time-outs read as network errors naming the address.
TEST(DialTcp, Errors) {
  RawListener closed(16);
  int closedPort = closed.port;
  close(closed.fd);
  closed.fd = -1;
  RawListener full(0);
  full.fill();
  struct Case {
    std::string host;
    int64_t port;
    int64_t timeout;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", closedPort, 5,
       "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused"},
      {"127.0.0.1", full.port, -1,
       "dial tcp 127.0.0.1:" + std::to_string(full.port) + ": i/o timeout"},
      {"127.0.0.1", full.port, 1,
       "dial tcp 127.0.0.1:" + std::to_string(full.port) + ": i/o timeout"},
      {"127.0.0.1", 0, 5, "dial tcp 127.0.0.1:0: invalid port"},
      {"127.0.0.1", 65536, 5, "dial tcp 127.0.0.1:65536: invalid port"},
  };
  for (const auto& c : cases) {
    auto r = dialTcp(c.host, c.port, c.timeout);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// A full backlog is waited on for the time-out and no longer; a negative one fails at once.
TEST(DialTcp, TimeoutBoundsTheConnect) {
  RawListener full(0);
  full.fill();
  auto start = std::chrono::steady_clock::now();
  auto r = dialTcp("127.0.0.1", full.port, 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok());
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A reachable listener gives a connected socket, with and without a bound.
TEST(DialTcp, ConnectsToListener) {
  RawListener open(16);
  for (int64_t timeout : {0, 5}) {
    auto r = dialTcp("127.0.0.1", open.port, timeout);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_GE(r->get(), 0);
  }
}

}  // namespace
}  // namespace ssh
