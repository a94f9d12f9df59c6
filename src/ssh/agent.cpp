// SPDX-License-Identifier: Apache-2.0
#include "ssh/agent.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "ssh/agent_os.hpp"

#ifdef _WIN32
// libssh's Windows build has the agent client but leaves its entry point out of the header.
extern "C" LIBSSH_API int ssh_userauth_agent(ssh_session session, const char* username);
#endif

namespace ssh {
namespace {

// The agent protocol: each message is a 32-bit length and that many bytes, the first its type.
constexpr char kRequestIdentities = 11;
constexpr char kIdentitiesAnswer = 12;
constexpr char kFailure = 5;
// As OpenSSH's own bound on an agent message.
constexpr uint32_t kMaxMessage = 256 * 1024;
// libssh refuses a list of more keys than this, as if the agent held none.
constexpr uint32_t kMostKeysLibsshTakes = 1024;

AgentDeadline after(int64_t seconds) {
  return AgentClock::now() + std::chrono::seconds(seconds);
}

uint32_t bigEndian32(const char* bytes) {
  auto byte = [bytes](int i) { return uint32_t{static_cast<unsigned char>(bytes[i])}; };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

base::Result<std::string> readMessage(AgentStream& stream, std::string_view name,
                                      const AgentDeadline& until) {
  char head[4];
  if (auto st = stream.read(head, sizeof head, until); !st)
    return st.error();
  uint32_t size = bigEndian32(head);
  if (size == 0 || size > kMaxMessage) {
    return base::Error(fmt::format("ssh: {} sent a message of {} bytes, outside 1 to {}", name,
                                   size, kMaxMessage));
  }
  std::string body(size, '\0');
  if (auto st = stream.read(body.data(), body.size(), until); !st)
    return st.error();
  return body;
}

base::Status writeMessage(AgentStream& stream, std::string_view body, const AgentDeadline& until) {
  auto size = static_cast<uint32_t>(body.size());
  std::string framed = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                        static_cast<char>(size >> 8), static_cast<char>(size)};
  framed += body;
  return stream.write(framed.data(), framed.size(), until);
}

}  // namespace

Agent::Agent(Token, std::unique_ptr<base::Worker> worker, int64_t seconds, std::string socket)
    : worker_(std::move(worker)), seconds_(seconds), socket_(std::move(socket)) {}

Agent::~Agent() {
  release();
}

base::Task<base::Result<std::unique_ptr<Agent>>> Agent::open(
    int64_t seconds, std::string socket, std::optional<std::vector<std::string>> only) {
  auto worker = base::Worker::start("the agent");
  if (!worker)
    co_return base::Error::wrap("ssh: cannot reach the agent", worker.error());
  auto agent =
      std::make_unique<Agent>(Token{}, std::move(worker.value()), seconds, std::move(socket));
  Agent* self = agent.get();
  self->only_ = std::move(only);
  const base::Status connected = co_await self->worker_->run([self] { return self->connect(); });
  if (!connected)
    co_return connected.error();
  if (self->noneOfOnly_)
    co_return std::unique_ptr<Agent>();
  co_return agent;
}

// On the agent's thread.
base::Status Agent::connect() {
  auto connection = connectAgent(seconds_, socket_);
  if (!connection)
    return connection.error();
  path_ = std::move(connection->path);
  stream_ = std::move(connection->stream);
  return checkKeys();
}

base::Status Agent::checkKeys() {
  auto reply = talk(std::string(1, kRequestIdentities));
  if (!reply)
    return reply.error();
  if (reply->front() == kFailure)
    return base::Error(fmt::format("ssh: the agent at {} refused to list its keys", path_));
  if (reply->front() != kIdentitiesAnswer || reply->size() < 5)
    return base::Error(fmt::format("ssh: the agent at {} gave no list of keys", path_));
  const uint32_t keys = bigEndian32(reply->data() + 1);
  if (keys == 0)
    return base::Error(fmt::format("ssh: the agent at {} holds no keys", path_));
  if (keys > kMostKeysLibsshTakes) {
    return base::Error(fmt::format(
        "ssh: the agent at {} holds {} keys, a list too long for libssh, which takes at most {}",
        path_, keys, kMostKeysLibsshTakes));
  }
  if (only_) {
    uint32_t kept = 0;
    keepOnly(*reply, kept);
    noneOfOnly_ = kept == 0;
  }
  return base::Status::success();
}

// The identities answer with only the keys of only_: each key is a string (32-bit length and
// bytes) of its blob, then one of its comment. A malformed answer is passed on as it is.
std::string Agent::keepOnly(const std::string& answer, uint32_t& kept) const {
  kept = 0;
  std::string keys;
  size_t at = 5;
  auto field = [&](std::string_view& out) {
    if (answer.size() - at < 4)
      return false;
    const uint32_t size = bigEndian32(answer.data() + at);
    if (answer.size() - at - 4 < size)
      return false;
    out = std::string_view(answer).substr(at + 4, size);
    at += 4 + size;
    return true;
  };
  const uint32_t count = bigEndian32(answer.data() + 1);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = at;
    std::string_view blob, comment;
    if (!field(blob) || !field(comment))
      return answer;
    if (std::find(only_->begin(), only_->end(), blob) == only_->end())
      continue;
    keys.append(answer, start, at - start);
    ++kept;
  }
  std::string out = {kIdentitiesAnswer, static_cast<char>(kept >> 24),
                     static_cast<char>(kept >> 16), static_cast<char>(kept >> 8),
                     static_cast<char>(kept)};
  return out + keys;
}

// One request and its answer, within the bound.
base::Result<std::string> Agent::talk(std::string_view request) {
  AgentDeadline until = after(seconds_);
  if (auto sent = writeMessage(*stream_, request, until); !sent)
    return sent.error();
  return readMessage(*stream_, "the agent at " + path_, until);
}

base::Task<int> Agent::authenticate(ssh_session session, const std::string& user) {
  if (lentTo_ == nullptr) {
    if (auto lent = lend(session); !lent) {
      setFault(lent.error());
      co_return SSH_AUTH_ERROR;
    }
  }
  // libssh waits for the agent's answers blocking and reads the server's without waiting; the
  // session is the agent thread's until the call returns.
  const int rc = co_await worker_->run([session, &user] {
    // libssh's Windows build takes a stale EINTR or EAGAIN after a failed read for a reason
    // to read again.
    errno = 0;
    return ssh_userauth_agent(session, user.c_str());
  });
  co_return rc;
}

// libssh reads the agent's answers blocking and without a bound; it talks to one end of a
// socket pair instead, and a thread of ours passes each request on and its answer back, or
// closes the pair when the agent fails, which ends libssh's wait.
base::Status Agent::lend(ssh_session session) {
  auto pair = base::socketPair();
  if (!pair)
    return base::Error::wrap("ssh: cannot pass requests to the agent", pair.error());
  theirs_ = std::move(pair->first);
  ours_ = std::move(pair->second);
  makeBlocking(theirs_.get());
  libssh_ = socketStream(ours_.get(), false, "libssh", 0);
  if (ssh_set_agent_socket(session, static_cast<socket_t>(theirs_.get())) != SSH_OK)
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

void Agent::relay() {
  for (;;) {
    auto request = readMessage(*libssh_, "libssh", std::nullopt);
    if (!request)
      break;  // released, or libssh went
    auto reply = talk(*request);
    if (!reply) {
      setFault(reply.error());
      break;
    }
    if (only_ && request->front() == kRequestIdentities && reply->front() == kIdentitiesAnswer &&
        reply->size() >= 5) {
      uint32_t kept = 0;
      *reply = keepOnly(*reply, kept);
    }
    if (!writeMessage(*libssh_, *reply, std::nullopt))
      break;
  }
  // libssh, if it waits for an answer, reads the end of the stream instead.
  base::shutdownSending(ours_.get());
}

void Agent::release() {
  if (relay_.joinable()) {
    // The relay, waiting for libssh's next request, reads the end of the stream.
    base::shutdownSending(theirs_.get());
    relay_.join();
  }
  if (lentTo_ != nullptr) {
    // libssh then neither uses nor closes the socket we gave it.
    ssh_set_agent_socket(lentTo_, SSH_INVALID_SOCKET);
    lentTo_ = nullptr;
  }
  libssh_.reset();
  ours_ = base::UniqueSocket();
  theirs_ = base::UniqueSocket();
}

std::optional<base::Error> Agent::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

void Agent::setFault(base::Error error) {
  std::lock_guard lock(mutex_);
  if (!fault_)
    fault_ = std::move(error);
}

// A stream over a socket that never blocks: each transfer waits for the socket in between.
class SocketStream final : public AgentStream {
 public:
  SocketStream(base::SocketHandle socket, bool owned, std::string name, int64_t seconds)
      : socket_(socket),
        owned_(owned ? socket : base::kNoSocket),
        name_(std::move(name)),
        seconds_(seconds) {}

  base::Status write(const char* data, size_t size, const AgentDeadline& until) override {
    return transfer(const_cast<char*>(data), size, false, until);
  }
  base::Status read(char* data, size_t size, const AgentDeadline& until) override {
    return transfer(data, size, true, until);
  }

 private:
  base::Status transfer(char* data, size_t size, bool reading, const AgentDeadline& until) {
    while (size > 0) {
      base::Transfer t =
          reading ? base::receiveSome(socket_, data, size) : base::sendSome(socket_, data, size);
      switch (t.status) {
        case base::Io::kDone:
          data += t.bytes;
          size -= t.bytes;
          continue;
        case base::Io::kEnd:
          return base::Error(fmt::format("ssh: {} closed the connection", name_));
        case base::Io::kFailed:
          return base::Error(fmt::format("ssh: lost {}: {}", name_,
                                         base::socketErrorText(base::lastSocketError())));
        case base::Io::kWouldBlock:
          break;
      }
      if (auto ready = await(reading ? base::Ready::kToRead : base::Ready::kToWrite, until); !ready)
        return ready;
    }
    return base::Status::success();
  }

  base::Status await(base::Ready ready, const AgentDeadline& until) {
    int ms = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - AgentClock::now()).count();
      ms = static_cast<int>(std::clamp<int64_t>(left, 0, int64_t{1} << 30));
    }
    switch (base::waitForSocket(socket_, ready, ms)) {
      case base::Wake::kTimedOut:
        return base::Error(
            fmt::format("ssh: {} did not answer within {} seconds", name_, seconds_));
      case base::Wake::kInterrupted:
        return base::Error("ssh: interrupted");
      case base::Wake::kReady:
        break;
    }
    return base::Status::success();
  }

  base::SocketHandle socket_;
  base::UniqueSocket owned_;
  std::string name_;
  int64_t seconds_;
};

std::unique_ptr<AgentStream> socketStream(base::SocketHandle socket, bool owned, std::string name,
                                          int64_t seconds) {
  return std::make_unique<SocketStream>(socket, owned, std::move(name), seconds);
}

}  // namespace ssh
