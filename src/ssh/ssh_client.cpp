// SPDX-License-Identifier: Apache-2.0
#include "ssh/ssh_client.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/command_output.hpp"
#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/loop.hpp"
#include "base/memory.hpp"
#include "base/quote.hpp"
#include "ssh/agent.hpp"
#include "ssh/client_session.hpp"
#include "ssh/command_text.hpp"
#include "ssh/dial.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/messages.hpp"
#include "ssh/private_key.hpp"

namespace ssh {

namespace {

// What we offer, in order of preference. libssh drops the names it cannot offer (host-key
// certificates, ssh-dss, hmac-sha1-96); the rest go out in this order, except that the
// host-key algorithms known_hosts can verify for the server go first.
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1";
constexpr const char* kHostKeys =
    "rsa-sha2-256-cert-v01@openssh.com,rsa-sha2-512-cert-v01@openssh.com,"
    "ssh-rsa-cert-v01@openssh.com,ssh-dss-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp256-cert-v01@openssh.com,ecdsa-sha2-nistp384-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp521-cert-v01@openssh.com,ssh-ed25519-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,"
    "ssh-rsa,ssh-dss,ssh-ed25519";
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
    "aes192-ctr,aes256-ctr";
constexpr const char* kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
    "hmac-sha1,hmac-sha1-96";

constexpr const char* kPlaceholderUser = "tolvar";
constexpr const char* kUnusedSshDir = "/nonexistent/.ssh";
constexpr int64_t kAuthTimeoutSeconds = 120;
// The kinds of key in the agent that we use.
constexpr const char* kAgentKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256,ssh-rsa";
// libssh keeps only the low 16 bits of a descriptor handed to it.
constexpr base::SocketHandle kLargestUsableSocket = 65535;

struct SessionDeleter {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;

struct ChannelDeleter {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using ChannelPtr = std::unique_ptr<std::remove_pointer_t<ssh_channel>, ChannelDeleter>;

struct EventDeleter {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};
using EventPtr = std::unique_ptr<std::remove_pointer_t<ssh_event>, EventDeleter>;

// Collects the errors libssh reports during the calls it listens to. libssh's log settings
// are per thread and one thread runs many connections, so a log listens around single libssh
// calls, never across a wait. ssh_get_error keeps only the last error, and a connection closed
// right after a key-exchange failure overwrites the informative one.
class ErrorLog {
 public:
  // Installs the log for this thread while it lives.
  class Listening {
   public:
    explicit Listening(ErrorLog& log)
        : oldCallback_(ssh_get_log_callback()),
          oldUserdata_(ssh_get_log_userdata()),
          oldLevel_(ssh_get_log_level()) {
      ssh_set_log_callback(collect);
      ssh_set_log_userdata(&log);
      ssh_set_log_level(SSH_LOG_WARNING);
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening() {
      ssh_set_log_level(oldLevel_);
      ssh_set_log_userdata(oldUserdata_);
      ssh_set_log_callback(oldCallback_);
    }

   private:
    ssh_logging_callback oldCallback_;
    void* oldUserdata_;
    int oldLevel_;
  };

  Listening listen() { return Listening(*this); }

  /// The first collected text holding `needle`, if any.
  std::optional<std::string> find(std::string_view needle) const {
    for (const auto& m : messages_)
      if (m.find(needle) != std::string::npos)
        return m;
    return std::nullopt;
  }

 private:
  static void collect(int, const char*, const char* text, void* self) {
    auto* log = static_cast<ErrorLog*>(self);
    if (text != nullptr && log->messages_.size() < 64)
      log->messages_.emplace_back(text);
  }
  std::vector<std::string> messages_;
};

// Replies "failure" to every global request the server wants answered (keepalive included).
void refuseGlobalRequest(ssh_session, ssh_message message, void*) {
  ssh_message_reply_default(message);
}

// Anything else the server asks of us (channel opens, unknown channel requests) is refused;
// left unanswered it would stall the server and with it the running command.
int refuseMessage(ssh_session, ssh_message, void*) {
  return 1;
}

// The connection's socket. libssh closes the socket handed to it when the session ends, and
// on some error paths, but not when we fail before handing it over; closing only while the
// number still names the very connection we opened keeps us from closing a number that has
// since been reused.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    if (!identity_.empty() && base::socketIdentity(socket_) == identity_)
      base::closeSocket(socket_);
  }
  void adopt(base::UniqueSocket socket) {
    identity_ = base::socketIdentity(socket.get());
    if (!identity_.empty())
      socket_ = socket.release();
  }
  base::SocketHandle get() const { return socket_; }

 private:
  base::SocketHandle socket_ = base::kNoSocket;
  std::string identity_;
};

}  // namespace

struct SSHClient::Connection {
  // Destroyed in reverse: the session goes first (it points at the callbacks, the counter
  // and uses the socket), then the socket is closed.
  OwnedSocket socket;
  ssh_callbacks_struct callbacks{};
  ssh_counter_struct traffic{};  // bytes through the socket, counted by libssh
  int64_t timeout = 0;           // seconds for each step after login; 0 none
  std::function<std::optional<base::Error>()> hopLost;  // as in Target
  KeyPtr hostKey;                                       // the one known_hosts vouched for
  SessionPtr session;
};

namespace {

// Every exchange with the server runs libssh in non-blocking mode and waits in one place,
// drive(): the task waits on its thread's loop until the socket lets the step go on, then calls
// the libssh step again. So every wait has its own budget, notices a lost connection at once,
// ends when the run is interrupted, and lets the loop's other connections run meanwhile.

using Clock = std::chrono::steady_clock;

// A step's time budget; none when `seconds` is 0.
class Deadline {
 public:
  explicit Deadline(int64_t seconds) : seconds_(seconds) { renew(); }
  /// Starts the budget afresh.
  void renew() {
    // Beyond a few centuries a bound is no bound; this also keeps the arithmetic in range.
    bounded_ = seconds_ > 0 && seconds_ < (int64_t{1} << 33);
    if (bounded_)
      at_ = Clock::now() + std::chrono::seconds(seconds_);
  }
  /// The time left as a poll() argument: -1 for no bound.
  int pollMs() const {
    if (!bounded_)
      return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, int64_t{1} << 30));
  }

 private:
  int64_t seconds_;
  bool bounded_ = false;
  Clock::time_point at_{};
};

// What a wait is for: its budget, the cause once that runs out, and whether bytes leaving
// for the server count as progress that renews the budget. The cause is a pattern whose {}
// stands for the budget's seconds; it becomes a message only when a wait does time out, so
// thousands of waiting connections hold no text.
struct Wait {
  int64_t seconds;
  const char* onTimeout;
  bool progressRenews = false;
};

bool connectionGone(ssh_session s) {
  return ssh_is_connected(s) == 0 || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

// Why the connection ended under us: the server's own reason when it sent a DISCONNECT.
base::Error lostConnection(ssh_session s) {
  constexpr std::string_view kDisconnect = "Received SSH_MSG_DISCONNECT: ";
  std::string_view text = ssh_get_error(s);
  if (text.rfind(kDisconnect, 0) == 0) {
    std::string_view reason = text.substr(kDisconnect.size());
    if (size_t colon = reason.find(':'); colon != std::string_view::npos)
      reason.remove_prefix(colon + 1);
    return base::Error(fmt::format("ssh: server disconnected: {}", base::displayText(reason)));
  }
  if (text.empty() || text == "Socket error: disconnected")
    return base::Error("ssh: the server closed the connection");
  return base::Error(fmt::format("ssh: connection lost: {}", base::displayText(text)));
}

// The jump host whose own connection broke, named, when this connection runs through one.
std::optional<base::Error> brokenHop(const SSHClient::Connection& conn) {
  if (!conn.hopLost)
    return std::nullopt;
  return conn.hopLost();
}

// As above; a connection through a jump host that broke with the jump host's own names it.
base::Error lostConnection(const SSHClient::Connection& conn) {
  if (auto hop = brokenHop(conn))
    return base::Error::wrap("ssh", *hop);
  return lostConnection(conn.session.get());
}

// Waits until the socket is readable, or writable while libssh has output queued, the
// deadline passes or the run is interrupted.
base::Loop::SocketWait waitForSocket(ssh_session s, const Deadline& deadline) {
  bool writable = (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0;
  return base::waitFor(ssh_get_fd(s), writable ? base::Ready::kToReadOrWrite : base::Ready::kToRead,
                       deadline.pollMs());
}

// Calls `step` until it reports done, waiting for the socket in between. A step may be a task
// of its own (one that runs elsewhere while this task is parked).
template <class Step>
base::Task<base::Status> drive(SSHClient::Connection& conn, const Wait& wait, Step step) {
  ssh_session s = conn.session.get();
  Deadline deadline(wait.seconds);
  uint64_t sent = conn.traffic.out_bytes;
  for (;;) {
    bool done = false;
    if constexpr (std::is_same_v<std::invoke_result_t<Step&>, base::Task<bool>>)
      done = co_await step();
    else
      done = step();
    if (done)
      co_return base::Status::success();
    if (connectionGone(s))
      co_return lostConnection(conn);
    if (wait.progressRenews && conn.traffic.out_bytes != sent) {
      sent = conn.traffic.out_bytes;
      deadline.renew();
    }
    const base::Wake woke = co_await waitForSocket(s, deadline);
    switch (woke) {
      case base::Wake::kTimedOut:
        co_return base::Error(fmt::format(fmt::runtime(wait.onTimeout), wait.seconds));
      case base::Wake::kInterrupted:
        co_return base::Error("ssh: interrupted");
      case base::Wake::kReady:
        break;
    }
  }
}

// Output libssh still holds goes out; true once none is left (or the connection failed).
bool flushed(ssh_session s) {
  return ssh_blocking_flush(s, 0) != SSH_AGAIN;
}

// libssh makes the socket blocking once it sees it connected; a blocking send to a server
// that stopped reading would never return.
void keepNonBlocking(ssh_session s) {
  if (socket_t socket = ssh_get_fd(s); socket != SSH_INVALID_SOCKET)
    base::setNonBlocking(socket);
}

// kFatal: the connection is unusable (lost, timed out, interrupted); nothing more is tried.
enum class AuthOutcome { kSuccess, kRefused, kPartial, kError, kFatal };

struct AuthAttempt {
  AuthOutcome outcome;
  std::string error;
};

AuthAttempt mapAuth(ssh_session s, int rc) {
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      return {AuthOutcome::kSuccess, {}};
    case SSH_AUTH_DENIED:
      return {AuthOutcome::kRefused, {}};
    case SSH_AUTH_PARTIAL:
      return {AuthOutcome::kPartial, {}};
    default:
      if (connectionGone(s))
        return {AuthOutcome::kFatal, lostConnection(s).message()};
      return {AuthOutcome::kError, libsshCause(ssh_get_error(s)).message()};
  }
}

// Awaits one call that runs as a task; true once it has the answer.
base::Task<bool> answered(base::Task<int> call, int& rc) {
  rc = co_await std::move(call);
  co_return rc != SSH_AUTH_AGAIN;
}

// One authentication request through to its answer; libssh wants the same call repeated
// until the answer is in. The call returns libssh's code, or a task that does.
template <class Call>
base::Task<AuthAttempt> authExchange(SSHClient::Connection& conn, Call call) {
  int rc = SSH_AUTH_AGAIN;
  const Wait wait{kAuthTimeoutSeconds, "ssh: no answer to authentication within {} seconds"};
  auto step = [&] {
    if constexpr (std::is_same_v<std::invoke_result_t<Call&>, base::Task<int>>)
      return answered(call(), rc);
    else
      return (rc = call()) != SSH_AUTH_AGAIN;
  };
  const base::Status st = co_await drive(conn, wait, step);
  if (!st)
    co_return AuthAttempt{AuthOutcome::kFatal, st.error().message()};
  co_return mapAuth(conn.session.get(), rc);
}

base::Task<AuthAttempt> tryPublicKey(SSHClient::Connection& conn, const std::string& user,
                                     ssh_key key) {
  ssh_session s = conn.session.get();
  ssh_key rawPub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &rawPub) != SSH_OK)
    co_return AuthAttempt{AuthOutcome::kError,
                          "ssh: cannot derive the public key from the private key"};
  KeyPtr pub(rawPub);
  // libssh alone would prefer rsa-sha2-512 and never use ssh-rsa; allowing one candidate at a
  // time picks the first the server announces, and ssh-rsa when it announces none.
  static constexpr std::array<const char*, 3> kRsaCandidates = {"rsa-sha2-256", "rsa-sha2-512",
                                                                "ssh-rsa"};
  const std::array<const char*, 1> ownType = {ssh_key_type_to_char(ssh_key_type(key))};
  const std::span<const char* const> candidates = ssh_key_type(key) == SSH_KEYTYPE_RSA
                                                      ? std::span<const char* const>(kRsaCandidates)
                                                      : std::span<const char* const>(ownType);
  for (const char* candidate : candidates) {
    ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, candidate);
    ErrorLog log;
    auto ask = [&] {
      auto listening = log.listen();
      return ssh_userauth_try_publickey(s, user.c_str(), pub.get());
    };
    AuthAttempt query = co_await authExchange(conn, ask);
    // A candidate the server did not announce is refused by libssh itself; nothing was sent.
    if (query.outcome == AuthOutcome::kRefused && log.find("is not allowed to be used by"))
      continue;
    if (query.outcome != AuthOutcome::kSuccess)
      co_return query;
    auto sign = [&] { return ssh_userauth_publickey(s, user.c_str(), key); };
    AuthAttempt signed_ = co_await authExchange(conn, sign);
    co_return signed_;
  }
  co_return AuthAttempt{AuthOutcome::kRefused, {}};
}

// Each key the agent holds: the server is asked first, and the agent signs only for a key it
// accepts. For RSA, libssh asks the agent for rsa-sha2-512 when the server announces it, else
// rsa-sha2-256, else ssh-rsa, whatever it offered the server; every one is allowed, so the two
// always agree. Each libssh call runs on the agent's thread, since it may wait for the agent.
base::Task<AuthAttempt> tryAgent(SSHClient::Connection& conn, const std::string& user,
                                 Agent& agent) {
  ssh_session s = conn.session.get();
  struct Release {
    Agent& agent;
    ~Release() { agent.release(); }
  } release{agent};
  ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kAgentKeyTypes);
  auto ask = [&] { return agent.authenticate(s, user); };
  AuthAttempt attempt = co_await authExchange(conn, ask);
  // libssh takes an agent that stopped answering for one without keys.
  if (auto fault = agent.fault(); fault && attempt.outcome != AuthOutcome::kSuccess)
    co_return AuthAttempt{
        attempt.outcome == AuthOutcome::kFatal ? AuthOutcome::kFatal : AuthOutcome::kError,
        fault->message()};
  co_return attempt;
}

// The bytes of standard base64 `text`; stops at "=" or any other character outside it.
std::string fromBase64(std::string_view text) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t digit = kDigits.find(c);
    if (digit == std::string_view::npos)
      break;
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// With IdentitiesOnly, the public key blobs of the key files: the agent's keys we may offer.
std::optional<std::vector<std::string>> agentKeysAllowed(const Target& target,
                                                         std::span<const ssh_key> keys) {
  if (!target.agentIdentitiesOnly)
    return std::nullopt;
  std::vector<std::string> blobs;
  for (ssh_key key : keys) {
    char* text = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &text) != SSH_OK)
      continue;
    blobs.push_back(fromBase64(text));
    ssh_string_free_char(text);
  }
  return blobs;
}

// The final refusal, naming why the agent could not be used when that is what it was.
base::Error noMethodLeft(std::string cause, const std::optional<base::Error>& agentTrouble) {
  if (!agentTrouble)
    return base::Error(std::move(cause));
  return base::Error(
      fmt::format("{}; failed to use the agent: {}", cause, agentTrouble->message()));
}

// none first, then in our order each method the latest refusal names and not refused yet: the
// password, the key file, the agent's keys. An agent not yet reached is reached only when its
// turn comes; one that cannot be used is passed over, and named only if no method succeeds.
base::Task<base::Status> authenticate(SSHClient::Connection& conn, const Target& target,
                                      std::span<const ssh_key> keys, std::unique_ptr<Agent> agent) {
  ssh_session s = conn.session.get();
  const std::string& user = target.user;
  const bool havePassword = !target.password.empty();
  auto none = [&] { return ssh_userauth_none(s, user.c_str()); };
  AuthAttempt attempt = co_await authExchange(conn, none);
  if (attempt.outcome == AuthOutcome::kSuccess)
    co_return base::Status::success();
  if (attempt.outcome == AuthOutcome::kError || attempt.outcome == AuthOutcome::kFatal)
    co_return base::Error(attempt.error);
  std::string tried = "none";  // the methods tried, as the final refusal lists them
  bool passwordDone = false, agentDone = !target.agent;
  size_t keysTried = 0;
  std::string lastError;  // of the latest method, when it failed rather than being refused
  std::optional<base::Error> agentTrouble;  // why the agent could not be used
  for (;;) {
    int allowed = ssh_userauth_list(s, nullptr);
    const char* method = nullptr;
    if (havePassword && !passwordDone && (allowed & SSH_AUTH_METHOD_PASSWORD)) {
      method = "password";
      passwordDone = true;
      auto password = [&] {
        return ssh_userauth_password(s, user.c_str(), target.password.c_str());
      };
      attempt = co_await authExchange(conn, password);
    } else if (keysTried < keys.size() && (allowed & SSH_AUTH_METHOD_PUBLICKEY)) {
      method = "publickey";
      attempt = co_await tryPublicKey(conn, user, keys[keysTried++]);
    } else if (!agentDone && (allowed & SSH_AUTH_METHOD_PUBLICKEY)) {
      agentDone = true;
      if (agent == nullptr) {
        auto opened = co_await Agent::open(kAuthTimeoutSeconds, target.agentSocket,
                                           agentKeysAllowed(target, keys));
        if (!opened && base::interruptSignal() != 0)
          co_return opened.error();
        if (!opened) {
          agentTrouble = opened.error();
          continue;
        }
        if (*opened == nullptr)
          continue;  // it holds none of the key files' keys
        agent = std::move(opened.value());
      }
      // Listed as "agent", apart from the key file's "publickey".
      method = "agent";
      attempt = co_await tryAgent(conn, user, *agent);
    } else {
      if (!lastError.empty())
        co_return noMethodLeft(lastError, agentTrouble);
      co_return noMethodLeft(
          fmt::format(
              "ssh: unable to authenticate, attempted methods [{}], no supported methods remain",
              tried),
          agentTrouble);
    }
    if (attempt.outcome == AuthOutcome::kSuccess)
      co_return base::Status::success();
    if (attempt.outcome == AuthOutcome::kFatal)
      co_return base::Error(attempt.error);
    tried.append(" ").append(method);
    lastError = attempt.outcome == AuthOutcome::kError ? attempt.error : "";
  }
}

base::Status setOption(ssh_session s, ssh_options_e option, const void* value, const char* what) {
  if (ssh_options_set(s, option, value) != SSH_OK)
    return base::Error(fmt::format("ssh: cannot set {}: {}", what, ssh_get_error(s)));
  return base::Status::success();
}

base::Status configure(ssh_session s, const std::string& hostKeys) {
  int off = 0;
  const char* nowhere = "/dev/null";
  const char* none = "none";
  // libssh would otherwise read ssh_config files and known_hosts; we order the host-key
  // algorithms and check host keys ourselves.
  for (auto [option, value, what] :
       std::initializer_list<std::tuple<ssh_options_e, const void*, const char*>>{
           {SSH_OPTIONS_PROCESS_CONFIG, &off, "config processing"},
           {SSH_OPTIONS_KNOWNHOSTS, nowhere, "known hosts"},
           {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, nowhere, "global known hosts"},
           {SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange, "key exchange algorithms"},
           {SSH_OPTIONS_HOSTKEYS, hostKeys.c_str(), "host key algorithms"},
           {SSH_OPTIONS_CIPHERS_C_S, kCiphers, "ciphers"},
           {SSH_OPTIONS_CIPHERS_S_C, kCiphers, "ciphers"},
           {SSH_OPTIONS_HMAC_C_S, kMacs, "MACs"},
           {SSH_OPTIONS_HMAC_S_C, kMacs, "MACs"},
           {SSH_OPTIONS_COMPRESSION_C_S, none, "compression"},
           {SSH_OPTIONS_COMPRESSION_S_C, none, "compression"},
           // Fixed values spare libssh two user-database lookups per connection; the real
           // user name goes into every authentication call instead.
           {SSH_OPTIONS_USER, kPlaceholderUser, "user"},
           {SSH_OPTIONS_SSH_DIR, kUnusedSshDir, "ssh directory"},
       })
    if (auto st = setOption(s, option, value, what); !st)
      return st;
  return base::Status::success();
}

// Sets the session up to run over `socket`: our algorithms, callbacks, non-blocking mode. The
// reordered host-key list lives only until libssh has taken its copy.
base::Status prepare(SSHClient::Connection& conn, base::UniqueSocket socket,
                     const base::Result<HostEntries>& known) {
  ssh_session s = conn.session.get();
  // As OpenSSH does: a server with several host keys should show one known_hosts lists,
  // else a trusted host would be refused for showing a key we have never seen.
  if (auto st = configure(s, known ? preferKeyTypes(kHostKeys, known->keyTypes()) : kHostKeys); !st)
    return st;

  ssh_callbacks_init(&conn.callbacks);
  conn.callbacks.global_request_function = refuseGlobalRequest;
  ssh_set_callbacks(s, &conn.callbacks);
  ssh_set_message_callback(s, refuseMessage, nullptr);
  ssh_set_counters(s, &conn.traffic, nullptr);
  ssh_set_blocking(s, 0);

  conn.socket.adopt(std::move(socket));
  socket_t raw = conn.socket.get();
  if (raw == SSH_INVALID_SOCKET)
    return base::Error("ssh: lost the connection's socket");
  return setOption(s, SSH_OPTIONS_FD, &raw, "socket");
}

// Why ssh_connect failed: the informative line libssh logged, when a later one overwrote it.
base::Error exchangeFailure(ssh_session s, const ErrorLog& log) {
  std::string text = ssh_get_error(s);
  for (const auto& m : {"no match for method", "SSH_MSG_DISCONNECT"}) {
    if (auto found = log.find(m)) {
      text = *found;
      break;
    }
  }
  return handshakeCause(text);
}

// On first contact, when asked to: the key of a host that known_hosts names on no line at all
// is added there. Any other refusal stands.
base::Status trustNewHost(const Target& target, const HostEntries& known, ssh_key key,
                          base::Status refusal) {
  if (target.acceptNewHostKeys == nullptr || !known.listsNothing())
    return refusal;
  auto path = knownHostsPath();
  if (!path)
    return path.error();
  auto added = addHostKey(*path, target.host, target.port, key);
  if (!added)
    return added.error();
  if (*added) {
    (*target.acceptNewHostKeys)(fmt::format(
        "Added the host key of {} to {}: {} {}\n", knownHostsName(target.host, target.port), *path,
        ssh_key_type_to_char(ssh_key_type(key)), fingerprint(key)));
  }
  return base::Status::success();
}

// Accepts the host key the server proved only when known_hosts vouches for it (or, on first
// contact and when asked to, once it is added there), and keeps it to notice a later key
// exchange that shows another.
base::Status acceptHostKey(SSHClient::Connection& conn, const Target& target,
                           const base::Result<HostEntries>& known) {
  ssh_session s = conn.session.get();
  ssh_key rawServerKey = nullptr;
  if (ssh_get_server_publickey(s, &rawServerKey) != SSH_OK)
    return base::Error::wrap("ssh: no host key from the server", libsshCause(ssh_get_error(s)));
  KeyPtr serverKey(rawServerKey);
  if (!known)
    return known.error();
  if (auto st = known->check(serverKey.get()); !st) {
    if (auto trusted = trustNewHost(target, *known, serverKey.get(), std::move(st)); !trusted)
      return trusted;
  }
  conn.hostKey = std::move(serverKey);
  return base::Status::success();
}

// Connects on `socket`, checks the host key, authenticates. Every failure here is a handshake
// failure. What never waits is done in plain functions, so that the frame each of thousands of
// connections holds through its key exchange keeps only what lives across the waits.
base::Task<base::Status> handshake(SSHClient::Connection& conn, base::UniqueSocket socket,
                                   const Target& target, std::span<const ssh_key> keys,
                                   std::unique_ptr<Agent> agent) {
  ssh_session s = conn.session.get();
  {
    // The known_hosts lines for the host are let go once the host key is accepted, before
    // authentication.
    auto known = knownHostsFor(target.host, target.port, target.knownHostsFiles);
    if (auto st = prepare(conn, std::move(socket), known); !st)
      co_return st;
    ErrorLog log;
    int rc = SSH_AGAIN;
    const Wait exchange{conn.timeout,
                        "ssh: the server sent no identification and key exchange within {} s"};
    auto connect = [&] {
      auto listening = log.listen();
      rc = ssh_connect(s);
      keepNonBlocking(s);
      return rc != SSH_AGAIN;
    };
    const base::Status connected = co_await drive(conn, exchange, connect);
    if (!connected)
      co_return connected;
    if (rc != SSH_OK)
      co_return exchangeFailure(s, log);
    if (auto st = acceptHostKey(conn, target, known); !st)
      co_return st;
  }
  const base::Status authenticated = co_await authenticate(conn, target, keys, std::move(agent));
  co_return authenticated;
}

struct ExecState {
  base::OutputSink& sink;
  ExitReport report;
  bool closed = false;  // the server closed the channel, or we stop reading it
};

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* st = static_cast<ExecState*>(user);
  st->sink.take(isStderr ? base::Stream::Stderr : base::Stream::Stdout,
                std::string_view(static_cast<const char*>(data), len));
  // Output that the sink cannot take is not waited for: the channel is closed at once, so the
  // server stops sending.
  if (st->sink.refusal())
    st->closed = true;
  return static_cast<int>(len);
}

void onClose(ssh_session, ssh_channel, void* user) {
  static_cast<ExecState*>(user)->closed = true;
}

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ExecState*>(user)->report.status = static_cast<uint32_t>(status);
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* message,
                  const char*, void* user) {
  auto* st = static_cast<ExecState*>(user);
  st->report.signal = signal != nullptr ? signal : "";
  st->report.signalMessage = message != nullptr ? message : "";
}

// Detaches our callbacks before the channel goes: libssh may still deliver a late close to
// a freed channel's callbacks.
struct CallbackGuard {
  ssh_channel channel;
  ssh_channel_callbacks_struct* callbacks;
  ~CallbackGuard() { ssh_remove_channel_callbacks(channel, callbacks); }
};

// Opens a session channel, waiting for the server's answer at most one time-out.
base::Task<base::Status> openSession(SSHClient::Connection& conn, ssh_channel channel) {
  int rc = SSH_AGAIN;
  const Wait answer{conn.timeout, "ssh: no answer to the session request within {} seconds"};
  auto open = [&] { return (rc = ssh_channel_open_session(channel)) != SSH_AGAIN; };
  const base::Status st = co_await drive(conn, answer, open);
  if (!st)
    co_return st;
  if (rc != SSH_OK)
    co_return channelOpenCause(ssh_get_error(conn.session.get()));
  co_return base::Status::success();
}

// Sends the exec request, which carries the command text, and waits for its answer. The
// text gets one time-out without progress, the answer a fresh one after the text is out.
base::Task<base::Status> requestExec(SSHClient::Connection& conn, ssh_channel channel,
                                     const std::string& text) {
  ssh_session s = conn.session.get();
  int rc = SSH_AGAIN;
  auto step = [&] { return (rc = ssh_channel_request_exec(channel, text.c_str())) != SSH_AGAIN; };
  const Wait sending{conn.timeout,
                     "ssh: the server stopped reading the command text for {} seconds", true};
  auto send = [&] { return step() || flushed(s); };
  base::Status st = co_await drive(conn, sending, send);
  if (st && rc == SSH_AGAIN) {
    const Wait answer{conn.timeout, "ssh: no answer to the exec request within {} seconds"};
    st = co_await drive(conn, answer, step);
  }
  if (!st)
    co_return st;
  if (rc == SSH_OK)
    co_return base::Status::success();
  if (ssh_get_error_code(s) == SSH_REQUEST_DENIED)
    co_return execRefusedCause(text);
  if (connectionGone(s))
    co_return lostConnection(s);
  co_return libsshCause(ssh_get_error(s));
}

// Tells the server no input follows, waiting at most one time-out for that to leave.
base::Task<base::Status> sendEof(SSHClient::Connection& conn, ssh_channel channel) {
  ssh_session s = conn.session.get();
  ssh_channel_send_eof(channel);
  const Wait sending{conn.timeout,
                     "ssh: the server stopped reading before the end of input for {} seconds"};
  auto flush = [&] { return flushed(s); };
  const base::Status sent = co_await drive(conn, sending, flush);
  co_return sent;
}

constexpr std::string_view kHostKeyChanged =
    "ssh: the server showed another host key in a key re-exchange";

// libssh 0.10 accepts whatever host key the server proves in a later key exchange; the
// connection is then no longer the one known_hosts vouched for, and serves no command.
bool hostKeyChanged(SSHClient::Connection& conn) {
  ssh_key raw = nullptr;
  if (!conn.hostKey || ssh_get_server_publickey(conn.session.get(), &raw) != SSH_OK)
    return false;
  KeyPtr now(raw);
  return ssh_key_cmp(now.get(), conn.hostKey.get(), SSH_KEY_CMP_PUBLIC) != 0;
}

// Waits, without a time bound, until the server closes the channel. A connection that breaks
// before the command's end was reported ends the wait too, and says so.
base::Task<base::Status> awaitClose(SSHClient::Connection& conn, const ExecState& st) {
  ssh_session s = conn.session.get();
  EventPtr event(ssh_event_new());
  if (!event || ssh_event_add_session(event.get(), s) != SSH_OK)
    co_return base::Error("ssh: cannot wait for the command");
  const Wait unbounded{0, ""};
  auto readAll = [&] {
    // Everything already readable is taken in before polling again: a large output then
    // costs one poll per read, as a plain blocking read would.
    int rc = SSH_OK;
    do {
      rc = ssh_event_dopoll(event.get(), 0);
    } while (rc == SSH_OK && !st.closed && base::interruptSignal() == 0);
    return rc == SSH_ERROR || st.closed || connectionGone(s);
  };
  const base::Status done = co_await drive(conn, unbounded, readAll);
  ssh_event_remove_session(event.get(), s);
  if (done && hostKeyChanged(conn))
    co_return base::Error(fmt::format("{} during the command", kHostKeyChanged));
  if (done && !st.closed && !st.report.status && !st.report.signal) {
    if (auto hop = brokenHop(conn))
      co_return base::Error::wrap("ssh: connection lost during the command", *hop);
    co_return lostDuringCommand(ssh_get_error(s));
  }
  co_return done;
}

}  // namespace

SSHClient::SSHClient(Token, std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

SSHClient::~SSHClient() = default;

base::Status SSHClient::Close() {
  connection_.reset();
  return base::Status::success();
}

base::Task<base::CommandEnd> SSHClient::execute(std::string command, base::OutputSink& sink) {
  command = withLfLineEnds(std::move(command));
  // An exec request carries a C string in libssh; a NUL would silently cut the command.
  if (command.find('\0') != std::string::npos)
    co_return base::CommandEnd{base::Error("command text contains a NUL byte")};
  if (!connection_)
    co_return base::CommandEnd{base::Error("failed to create session: ssh: connection is closed")};
  Connection& conn = *connection_;
  if (hostKeyChanged(conn))
    co_return base::CommandEnd{
        base::Error::wrap("failed to create session", base::Error(std::string(kHostKeyChanged)))};
  ssh_session s = conn.session.get();
  ChannelPtr channel(ssh_channel_new(s));
  if (!channel)
    co_return base::CommandEnd{
        base::Error::wrap("failed to create session", libsshCause(ssh_get_error(s)))};
  const base::Status opened = co_await openSession(conn, channel.get());
  if (!opened)
    co_return base::CommandEnd{base::Error::wrap("failed to create session", opened.error())};

  ExecState st{sink, {}, false};
  ssh_channel_callbacks_struct callbacks{};
  ssh_callbacks_init(&callbacks);
  callbacks.userdata = &st;
  callbacks.channel_data_function = onData;
  callbacks.channel_close_function = onClose;
  callbacks.channel_exit_status_function = onExitStatus;
  callbacks.channel_exit_signal_function = onExitSignal;
  ssh_set_channel_callbacks(channel.get(), &callbacks);
  base::Status ran = base::Status::success();
  {
    CallbackGuard guard{channel.get(), &callbacks};
    ran = co_await requestExec(conn, channel.get(), command);
    if (ran)
      ran = co_await sendEof(conn, channel.get());
    if (ran)
      ran = co_await awaitClose(conn, st);
    ssh_channel_close(channel.get());
  }
  if (auto refused = sink.refusal())
    co_return base::CommandEnd{base::Error::wrap("command execution failed", *refused)};
  base::CommandEnd end(ran ? exitOutcome(st.report) : ran);
  end.sent = true;
  end.exitStatus = st.report.status;
  end.signal = st.report.signal;
  co_return end;
}

base::Task<base::Result<std::string>> SSHClient::runCommand(std::string command) {
  base::HeldOutput held(base::outputBudget());
  const base::CommandEnd end = co_await execute(std::move(command), held);
  co_return held.result(end);
}

base::Task<base::CommandEnd> SSHClient::executeScript(std::string scriptPath,
                                                      base::OutputSink& sink) {
  auto content = base::readFile(scriptPath, kMaxScriptBytes);
  if (!content)
    co_return base::CommandEnd{fileReadFailure("script file", scriptPath, content.error())};
  const base::CommandEnd end = co_await execute(withoutByteOrderMark(std::move(*content)), sink);
  co_return end;
}

base::Task<base::Result<std::string>> SSHClient::runScript(std::string scriptPath) {
  base::HeldOutput held(base::outputBudget());
  const base::CommandEnd end = co_await executeScript(std::move(scriptPath), held);
  co_return held.result(end);
}

base::Result<std::string> SSHClient::ExecuteCommand(std::string_view command) {
  return base::runBlocking(runCommand(std::string(command)));
}

base::Result<std::string> SSHClient::ExecuteScript(const std::string& scriptPath) {
  return base::runBlocking(runScript(scriptPath));
}

ssh_session sessionOf(SSHClient& client) {
  return client.connection_->session.get();
}

namespace {

// The key of the file at `path`: from the file, or the key decrypted once for all its servers.
base::Result<KeyPtr> loadKey(const std::string& path, const Unlocked* unlocked) {
  if (unlocked != nullptr) {
    if (!*unlocked)
      return base::Error::wrap("failed to parse private key", unlocked->error());
    auto copied = (*unlocked).value()->copy();
    if (!copied)
      return base::Error::wrap("failed to parse private key", copied.error());
    return copied;
  }
  auto bytes = base::readFile(path, kMaxKeyFileBytes);
  if (!bytes)
    return fileReadFailure("key file", path, bytes.error());
  auto parsed = parsePrivateKey(*bytes);
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (!parsed)
    return base::Error::wrap("failed to parse private key", parsed.error());
  return parsed;
}

// The keys to offer: the key file's (whose failure fails the connection), then those of the
// identity files that exist and load; as with ssh, one that does not load (its passphrase
// skipped, say) is passed over.
base::Result<std::vector<KeyPtr>> loadKeys(const Target& target) {
  std::vector<KeyPtr> keys;
  if (!target.keyFile.empty()) {
    auto loaded = loadKey(target.keyFile, target.unlockedKey);
    if (!loaded)
      return loaded.error();
    keys.push_back(std::move(loaded.value()));
  }
  for (const std::string& path : target.identityFiles) {
    if (base::fileMissing(path))
      continue;
    const Unlocked* unlocked = nullptr;
    if (target.unlockedIdentities != nullptr) {
      if (auto found = target.unlockedIdentities->find(path);
          found != target.unlockedIdentities->end())
        unlocked = &found->second;
    }
    if (auto loaded = loadKey(path, unlocked))
      keys.push_back(std::move(loaded.value()));
  }
  return keys;
}

}  // namespace

base::Task<base::Result<std::unique_ptr<SSHClient>>> connectTo(const Target& target,
                                                               int64_t timeout, OpenStream open) {
  auto loaded = loadKeys(target);
  if (!loaded)
    co_return loaded.error();
  const std::vector<KeyPtr> owned = std::move(loaded.value());
  std::vector<ssh_key> keys;
  for (const KeyPtr& key : owned)
    keys.push_back(key.get());
  // The agent as the only way in is reached, like the key file, before any network activity;
  // beside a password or a key file, only once they have not let us in.
  std::unique_ptr<Agent> agent;
  if (target.agent && target.password.empty() && keys.empty()) {
    auto opened = co_await Agent::open(kAuthTimeoutSeconds, target.agentSocket,
                                       agentKeysAllowed(target, keys));
    if (!opened)
      co_return base::Error::wrap("failed to use the agent", opened.error());
    agent = std::move(opened.value());
  }
  if (target.password.empty() && keys.empty() && !agent) {
    co_return base::Error(
        fmt::format("no authentication method available for server {}", target.name));
  }

  // Named only on failure: a connection that succeeds holds no message through its handshake.
  auto failed = [&target](base::Error cause) {
    return base::Error::wrap(
        fmt::format("failed to connect to {}@{}:{}", target.user, target.host, target.port),
        std::move(cause));
  };
  base::Result<base::UniqueSocket> socket = base::Error("");
  if (open) {
    auto forwarded = co_await open();
    socket = std::move(forwarded);
  } else {
    auto dialled = co_await dial(target.host, target.port, timeout);
    socket = std::move(dialled);
  }
  if (!socket)
    co_return failed(socket.error());
  if (socket->get() > kLargestUsableSocket) {
    co_return failed(
        base::Error(fmt::format("ssh: socket descriptor {} is above {}, the most libssh can use",
                                socket->get(), kLargestUsableSocket)));
  }

  auto conn = std::make_unique<SSHClient::Connection>();
  conn->timeout = timeout;
  conn->hopLost = target.hopLost;
  conn->session.reset(ssh_new());
  if (!conn->session)
    co_return failed(base::Error("ssh: handshake failed: ssh: out of memory"));
  const base::Status st =
      co_await handshake(*conn, std::move(socket.value()), target, keys, std::move(agent));
  if (!st)
    co_return failed(base::Error::wrap("ssh: handshake failed", st.error()));
  co_return std::make_unique<SSHClient>(SSHClient::Token{}, std::move(conn));
}

base::Result<std::unique_ptr<SSHClient>> NewSSHClient(const Target& target, int64_t timeout) {
  return base::runBlocking(connectTo(target, timeout, {}));
}

}  // namespace ssh
