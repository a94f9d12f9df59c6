// SPDX-License-Identifier: Apache-2.0
#include "ssh/bastion.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/loop.hpp"
#include "test_servers.hpp"

namespace ssh {
namespace {

constexpr size_t kStreamBytes = 8 << 20;

// A local TCP server that sends kStreamBytes to each of the connections it accepts, then
// closes it; a connection whose reader has gone ends its sender.
class Source {
 public:
  explicit Source(int connections) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(listener_, raw, size), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    EXPECT_EQ(::getsockname(listener_, raw, &size), 0);
    port = ntohs(address.sin_port);
    for (int i = 0; i < connections; ++i)
      senders_.emplace_back([this] { send(::accept(listener_, nullptr, nullptr)); });
  }
  ~Source() {
    for (auto& sender : senders_)
      sender.join();
    ::close(listener_);
  }
  int port = 0;

 private:
  static void send(int fd) {
    std::string chunk(64 << 10, 'x');
    for (size_t sent = 0; fd >= 0 && sent < kStreamBytes;) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += static_cast<size_t>(n);
    }
    if (fd >= 0)
      ::close(fd);
  }
  int listener_ = -1;
  std::vector<std::thread> senders_;
};

// Reads `socket` to its end, each wait bounded so that a stalled pump fails the test instead
// of hanging it; the number of bytes read.
size_t drain(base::SocketHandle socket) {
  size_t total = 0;
  std::string buffer(64 << 10, '\0');
  for (;;) {
    pollfd readable{socket, POLLIN, 0};
    if (::poll(&readable, 1, 60000) != 1)
      return total;
    base::Transfer t = base::receiveSome(socket, buffer.data(), buffer.size());
    if (t.status == base::Io::kDone)
      total += t.bytes;
    else if (t.status != base::Io::kWouldBlock)
      return total;
  }
}

struct JumpHost {
  JumpHost() {
    setenv("HOME", server.home.c_str(), 1);
    auto started = Bastion::start(
        Target{"b1", "127.0.0.1", server.port, server.user, "", server.clientKey}, 10);
    EXPECT_TRUE(started);
    if (started)
      bastion = std::move(started).value();
  }
  base::Result<base::UniqueSocket> forward(int64_t port) {
    return base::runBlocking(bastion->forward("127.0.0.1", port, 10));
  }
  testsupport::SshServer server;
  std::unique_ptr<Bastion> bastion;
};

// A forwarded connection whose reader has stopped holds up no other: the one read gets every
// byte while the other, never read, keeps its bytes back.
TEST(Bastion, AStalledConnectionHoldsUpNoOther) {
  Source source(2);
  JumpHost hop;
  ASSERT_TRUE(hop.bastion);
  auto stalled = hop.forward(source.port);
  ASSERT_TRUE(stalled) << stalled.error().message();
  auto read = hop.forward(source.port);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(drain(read->get()), kStreamBytes);
  // Ending the jump host ends the stalled connection too, and with it the source's sender.
  hop.bastion.reset();
  EXPECT_LT(drain(stalled->get()), kStreamBytes);
}

// Requests the jump host refuses, or that cannot be made, fail naming it and the destination.
TEST(Bastion, RefusedForwardsNameTheJumpHost) {
  JumpHost hop;
  ASSERT_TRUE(hop.bastion);
  int closed = 0;
  {
    Source probe(0);
    closed = probe.port;
  }
  struct Case {
    int64_t port;
    std::string message;
  } cases[] = {
      {closed, fmt::format("jump host b1 could not forward to 127.0.0.1:{}: ssh: rejected: "
                           "connect failed (Connection refused)",
                           closed)},
      {0, "jump host b1 could not forward to 127.0.0.1:0: invalid port"},
      {65536, "jump host b1 could not forward to 127.0.0.1:65536: invalid port"},
  };
  for (const auto& c : cases) {
    auto forwarded = hop.forward(c.port);
    ASSERT_FALSE(forwarded);
    EXPECT_EQ(forwarded.error().message(), c.message);
  }
  // The jump host's connection serves on after refusals.
  Source source(1);
  auto served = hop.forward(source.port);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(drain(served->get()), kStreamBytes);
}

// Forwards through `bastion` and logs how it ended.
base::Task<void> forwardAndLog(Bastion& bastion, std::vector<std::string>& log) {
  auto forwarded = co_await bastion.forward("127.0.0.1", 22, 10);
  log.push_back(forwarded ? "forwarded" : forwarded.error().message());
}

base::Task<void> tick(std::vector<std::string>& log) {
  for (int i = 0; i < 20; ++i)
    co_await base::sleepFor(10);
  log.push_back("ticked");
}

// While the jump host is still connecting, the tasks asking it to forward wait without holding
// up their loop; its failure to connect then answers each of them as it is.
TEST(Bastion, AJumpHostStillConnectingHoldsUpNoLoop) {
  Source silent(0);  // accepts connections at the system's level and never speaks
  auto started = Bastion::start(Target{"b1", "127.0.0.1", silent.port, "u", "pw", ""}, 1);
  ASSERT_TRUE(started);
  std::vector<std::string> log;
  base::Loop loop;
  loop.spawn(forwardAndLog(**started, log));
  loop.spawn(forwardAndLog(**started, log));
  loop.spawn(tick(log));
  loop.run();
  std::string failure = fmt::format(
      "jump host b1: failed to connect to u@127.0.0.1:{}: ssh: handshake failed: ssh: the "
      "server sent no identification and key exchange within 1 s",
      silent.port);
  EXPECT_EQ(log, (std::vector<std::string>{"ticked", failure, failure}));
}

}  // namespace
}  // namespace ssh
