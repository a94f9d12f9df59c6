// SPDX-License-Identifier: Apache-2.0
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/file.hpp"
#include "base/socket.hpp"
#include "ssh/agent.hpp"

namespace ssh {
namespace {

// The agent protocol: each message is a 32-bit length and that many bytes, the first its type.
constexpr char kRequestIdentities = 11;
constexpr char kIdentitiesAnswer = 12;
constexpr char kFailure = 5;
// As OpenSSH's own bound on an agent message.
constexpr uint32_t kMaxMessage = 256 * 1024;
// A full listen queue makes a connect fail at once rather than wait; it is tried again.
constexpr int kConnectRetryMs = 20;

using Clock = std::chrono::steady_clock;
using Until = std::optional<Clock::time_point>;

Until after(int64_t seconds) {
  return Clock::now() + std::chrono::seconds(seconds);
}

int msLeft(const Until& until) {
  if (!until)
    return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, int64_t{1} << 30));
}

// How one end of an exchange fails, in the words of our messages.
struct Peer {
  int fd;
  std::string name;  // "the agent at PATH"
  int64_t seconds;
};

// Waits until `peer` can go on; the cause when it cannot.
base::Status await(const Peer& peer, base::Ready ready, const Until& until) {
  switch (base::waitForSocket(peer.fd, ready, msLeft(until))) {
    case base::Wake::kTimedOut:
      return base::Error(
          fmt::format("ssh: {} did not answer within {} seconds", peer.name, peer.seconds));
    case base::Wake::kInterrupted:
      return base::Error("ssh: interrupted");
    case base::Wake::kReady:
      break;
  }
  return base::Status::success();
}

// Reads or writes all of `data` before `until`.
base::Status transfer(const Peer& peer, char* data, size_t size, bool reading, const Until& until) {
  while (size > 0) {
    ssize_t n =
        reading ? ::recv(peer.fd, data, size, 0) : ::send(peer.fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0)
      return base::Error(fmt::format("ssh: {} closed the connection", peer.name));
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Error(fmt::format("ssh: lost {}: {}", peer.name, base::socketErrorText(errno)));
    if (auto ready = await(peer, reading ? base::Ready::kToRead : base::Ready::kToWrite, until);
        !ready)
      return ready;
  }
  return base::Status::success();
}

base::Result<std::string> readMessage(const Peer& peer, const Until& until) {
  unsigned char head[4];
  if (auto st = transfer(peer, reinterpret_cast<char*>(head), sizeof head, true, until); !st)
    return st.error();
  uint32_t size = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) |
                  uint32_t{head[3]};
  if (size == 0 || size > kMaxMessage) {
    return base::Error(fmt::format("ssh: {} sent a message of {} bytes, outside 1 to {}", peer.name,
                                   size, kMaxMessage));
  }
  std::string body(size, '\0');
  if (auto st = transfer(peer, body.data(), body.size(), true, until); !st)
    return st.error();
  return body;
}

base::Status writeMessage(const Peer& peer, std::string_view body, const Until& until) {
  auto size = static_cast<uint32_t>(body.size());
  std::string framed = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                        static_cast<char>(size >> 8), static_cast<char>(size)};
  framed += body;
  return transfer(peer, framed.data(), framed.size(), false, until);
}

// A non-blocking connection to the unix socket at `path`.
base::Result<base::UniqueFd> connectUnix(const std::string& path, int64_t seconds) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return base::Error("the path is too long for a socket");
  std::memcpy(address.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0)
    return base::Error(base::socketErrorText(errno));
  Until until = after(seconds);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return fd;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN)
      return base::Error(base::socketErrorText(errno));
    if (msLeft(until) == 0)
      return base::Error(fmt::format("no room to connect within {} seconds", seconds));
    if (base::waitForSocket(base::kNoSocket, base::Ready::kToRead,
                            std::min(kConnectRetryMs, msLeft(until))) == base::Wake::kInterrupted)
      return base::Error("interrupted");
  }
}

class PosixAgent final : public Agent {
 public:
  PosixAgent(std::string path, base::UniqueFd socket, int64_t seconds)
      : path_(std::move(path)), socket_(std::move(socket)), seconds_(seconds) {}
  PosixAgent(const PosixAgent&) = delete;
  PosixAgent& operator=(const PosixAgent&) = delete;
  ~PosixAgent() override { release(); }

  base::Status checkHoldsKeys() {
    auto reply = talk(std::string(1, kRequestIdentities));
    if (!reply)
      return reply.error();
    if (reply->front() == kFailure)
      return base::Error(fmt::format("ssh: the agent at {} refused to list its keys", path_));
    if (reply->front() != kIdentitiesAnswer || reply->size() < 5)
      return base::Error(fmt::format("ssh: the agent at {} gave no list of keys", path_));
    if (reply->compare(1, 4, std::string(4, '\0')) == 0)
      return base::Error(fmt::format("ssh: the agent at {} holds no keys", path_));
    return base::Status::success();
  }

  int authenticate(ssh_session session, const std::string& user) override {
    if (lentTo_ == nullptr) {
      if (auto lent = lend(session); !lent) {
        setFault(lent.error());
        return SSH_AUTH_ERROR;
      }
    }
    return ssh_userauth_agent(session, user.c_str());
  }

  void release() override {
    if (relay_.joinable()) {
      ::shutdown(ours_.get(), SHUT_RDWR);
      relay_.join();
    }
    if (lentTo_ != nullptr) {
      // libssh then neither uses nor closes the socket we gave it.
      ssh_set_agent_socket(lentTo_, SSH_INVALID_SOCKET);
      lentTo_ = nullptr;
    }
    ours_ = base::UniqueFd();
    theirs_ = base::UniqueFd();
  }

  std::optional<base::Error> fault() const override {
    std::lock_guard lock(mutex_);
    return fault_;
  }

 private:
  Peer agent() const { return Peer{socket_.get(), "the agent at " + path_, seconds_}; }

  // One request and its answer, within the bound.
  base::Result<std::string> talk(std::string_view request) {
    Until until = after(seconds_);
    if (auto sent = writeMessage(agent(), request, until); !sent)
      return sent.error();
    return readMessage(agent(), until);
  }

  // libssh reads the agent's answers blocking and without a bound; it talks to one end of a
  // socket pair instead, and a thread of ours passes each request on and its answer back, or
  // closes the pair when the agent fails, which ends libssh's wait.
  base::Status lend(ssh_session session) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return base::Error(
          fmt::format("ssh: cannot pass requests to the agent: {}", base::socketErrorText(errno)));
    }
    theirs_ = base::UniqueFd(pair[0]);
    ours_ = base::UniqueFd(pair[1]);
    base::setNonBlocking(ours_.get());
    if (ssh_set_agent_socket(session, theirs_.get()) != SSH_OK)
      return base::Error("ssh: libssh took no agent socket");
    lentTo_ = session;
    try {
      relay_ = std::thread([this] { relay(); });
    } catch (const std::system_error& e) {
      return base::Error(fmt::format("ssh: cannot start passing requests to the agent: {}",
                                     base::lowerFirst(e.what())));
    }
    return base::Status::success();
  }

  void relay() {
    Peer libssh{ours_.get(), "libssh", 0};
    for (;;) {
      auto request = readMessage(libssh, std::nullopt);
      if (!request)
        break;  // released, or libssh went
      auto reply = talk(*request);
      if (!reply) {
        setFault(reply.error());
        break;
      }
      if (!writeMessage(libssh, *reply, std::nullopt))
        break;
    }
    ::shutdown(ours_.get(), SHUT_RDWR);
  }

  void setFault(base::Error error) {
    std::lock_guard lock(mutex_);
    if (!fault_)
      fault_ = std::move(error);
  }

  std::string path_;
  base::UniqueFd socket_;  // to the agent
  int64_t seconds_;
  base::UniqueFd ours_, theirs_;  // the socket pair; libssh talks on theirs_
  ssh_session lentTo_ = nullptr;
  std::thread relay_;
  mutable std::mutex mutex_;
  std::optional<base::Error> fault_;
};

}  // namespace

base::Result<std::unique_ptr<Agent>> Agent::open(int64_t seconds) {
  // The one environment variable read, and only for a server that asks for the agent.
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (path == nullptr || *path == '\0')
    return base::Error("ssh: agent requested but SSH_AUTH_SOCK is not set");
  auto socket = connectUnix(path, seconds);
  if (!socket)
    return base::Error::wrap(fmt::format("ssh: cannot reach the agent at {}", path),
                             socket.error());
  auto agent = std::make_unique<PosixAgent>(path, std::move(*socket), seconds);
  if (auto holds = agent->checkHoldsKeys(); !holds)
    return holds.error();
  return std::unique_ptr<Agent>(std::move(agent));
}

}  // namespace ssh
