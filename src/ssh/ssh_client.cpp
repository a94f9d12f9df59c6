#include "ssh/ssh_client.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "ssh/capture.hpp"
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
constexpr long kAuthTimeoutSeconds = 120;
// libssh turns its time-out into int milliseconds; this is the largest safe value, i.e. none.
constexpr long kNoTimeoutSeconds = 2000000;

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

std::string lowerFirst(std::string text) {
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The whole file, read with the path exactly as given.
base::Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::Error(fmt::format("open {}: {}", path, lowerFirst(std::strerror(errno))));
  UniqueFd owner(fd);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return base::Error(fmt::format("read {}: {}", path, lowerFirst(std::strerror(errno))));
    if (n == 0)
      break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Collects the errors libssh reports while it is installed, on this thread only (libssh's
// log settings are per thread). ssh_get_error keeps only the last error, and a connection
// closed right after a key-exchange failure overwrites the informative one.
class ErrorLog {
 public:
  ErrorLog()
      : oldCallback_(ssh_get_log_callback()),
        oldUserdata_(ssh_get_log_userdata()),
        oldLevel_(ssh_get_log_level()) {
    ssh_set_log_callback(collect);
    ssh_set_log_userdata(this);
    ssh_set_log_level(SSH_LOG_WARNING);
  }
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;
  ~ErrorLog() {
    ssh_set_log_level(oldLevel_);
    ssh_set_log_userdata(oldUserdata_);
    ssh_set_log_callback(oldCallback_);
  }
  /// The first collected text holding `needle`, if any.
  std::optional<std::string> find(std::string_view needle) const {
    for (const auto& m : messages_) {
      if (m.find(needle) != std::string::npos)
        return m;
    }
    return std::nullopt;
  }

 private:
  static void collect(int, const char*, const char* text, void* self) {
    auto* log = static_cast<ErrorLog*>(self);
    if (text != nullptr && log->messages_.size() < 64)
      log->messages_.emplace_back(text);
  }
  ssh_logging_callback oldCallback_;
  void* oldUserdata_;
  int oldLevel_;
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

// The connection's socket. libssh 0.10 never closes a descriptor handed to it, but may
// close it on some error paths; closing only while it still is the very socket we opened
// keeps us from closing a descriptor number that has since been reused.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    struct stat now {};
    if (fd_ >= 0 && fstat(fd_, &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_) {
      ::close(fd_);
    }
  }
  void adopt(UniqueFd fd) {
    struct stat st {};
    if (fstat(fd.get(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      fd_ = fd.release();
    }
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace

struct SSHClient::Connection {
  // Destroyed in reverse: the session goes first (it points at the callbacks and uses the
  // socket), then the socket is closed.
  OwnedSocket socket;
  ssh_callbacks_struct callbacks{};
  SessionPtr session;
};

namespace {

enum class AuthOutcome { kSuccess, kRefused, kPartial, kError };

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
    case SSH_AUTH_AGAIN:
      return {AuthOutcome::kError, fmt::format("ssh: no answer to authentication within {} seconds",
                                               kAuthTimeoutSeconds)};
    default:
      return {AuthOutcome::kError, ssh_get_error(s)};
  }
}

AuthAttempt tryPublicKey(ssh_session s, const std::string& user, ssh_key key) {
  ssh_key rawPub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &rawPub) != SSH_OK) {
    return {AuthOutcome::kError, "ssh: cannot derive the public key from the private key"};
  }
  KeyPtr pub(rawPub);
  std::vector<std::string> candidates;
  if (ssh_key_type(key) == SSH_KEYTYPE_RSA) {
    // libssh alone would prefer rsa-sha2-512 and never use ssh-rsa; allowing one candidate at
    // a time picks the first the server announces, and ssh-rsa when it announces none.
    candidates = {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"};
  } else {
    candidates = {ssh_key_type_to_char(ssh_key_type(key))};
  }
  for (const std::string& candidate : candidates) {
    ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, candidate.c_str());
    ErrorLog log;
    int rc = ssh_userauth_try_publickey(s, user.c_str(), pub.get());
    // A candidate the server did not announce is refused by libssh itself; nothing was sent.
    if (rc == SSH_AUTH_DENIED && log.find("is not allowed to be used by"))
      continue;
    if (rc != SSH_AUTH_SUCCESS)
      return mapAuth(s, rc);
    return mapAuth(s, ssh_userauth_publickey(s, user.c_str(), key));
  }
  return {AuthOutcome::kRefused, {}};
}

// none first, then in our order each method the latest refusal names and not refused yet.
base::Status authenticate(ssh_session s, const config::Server& server, ssh_key key) {
  const std::string& user = server.User;
  const bool havePassword = !server.Password.empty();
  AuthAttempt attempt = mapAuth(s, ssh_userauth_none(s, user.c_str()));
  if (attempt.outcome == AuthOutcome::kSuccess)
    return base::Status::success();
  if (attempt.outcome == AuthOutcome::kError)
    return base::Error(attempt.error);
  std::vector<std::string> tried = {"none"};
  bool passwordDone = false, publicKeyDone = false;
  std::optional<std::string> lastError;
  for (;;) {
    int allowed = ssh_userauth_list(s, nullptr);
    std::string method;
    if (havePassword && !passwordDone && (allowed & SSH_AUTH_METHOD_PASSWORD)) {
      method = "password";
      passwordDone = true;
      attempt = mapAuth(s, ssh_userauth_password(s, user.c_str(), server.Password.c_str()));
    } else if (key != nullptr && !publicKeyDone && (allowed & SSH_AUTH_METHOD_PUBLICKEY)) {
      method = "publickey";
      publicKeyDone = true;
      attempt = tryPublicKey(s, user, key);
    } else {
      if (lastError)
        return base::Error(*lastError);
      std::string list;
      for (const auto& m : tried)
        list += (list.empty() ? "" : " ") + m;
      return base::Error(fmt::format(
          "ssh: unable to authenticate, attempted methods [{}], no supported methods remain",
          list));
    }
    if (attempt.outcome == AuthOutcome::kSuccess)
      return base::Status::success();
    tried.push_back(method);
    lastError.reset();
    if (attempt.outcome == AuthOutcome::kError) {
      if (ssh_is_connected(s) == 0)
        return base::Error(attempt.error);
      lastError = attempt.error;
    }
  }
}

base::Status setOption(ssh_session s, ssh_options_e option, const void* value, const char* what) {
  if (ssh_options_set(s, option, value) != SSH_OK) {
    return base::Error(fmt::format("ssh: cannot set {}: {}", what, ssh_get_error(s)));
  }
  return base::Status::success();
}

base::Status configure(ssh_session s, long handshakeSeconds, const std::string& hostKeys) {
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
           {SSH_OPTIONS_TIMEOUT, &handshakeSeconds, "time-out"},
           // Fixed values spare libssh two user-database lookups per connection; the real
           // user name goes into every authentication call instead.
           {SSH_OPTIONS_USER, kPlaceholderUser, "user"},
           {SSH_OPTIONS_SSH_DIR, kUnusedSshDir, "ssh directory"},
       }) {
    if (auto st = setOption(s, option, value, what); !st)
      return st;
  }
  return base::Status::success();
}

// Connects on `fd`, checks the host key, authenticates. Every failure here is a handshake
// failure.
base::Status handshake(SSHClient::Connection& conn, UniqueFd fd, const config::Server& server,
                       int64_t timeout, ssh_key key) {
  ssh_session s = conn.session.get();
  long handshakeSeconds = timeout > 0
                              ? static_cast<long>(std::min<int64_t>(timeout, kNoTimeoutSeconds))
                              : kNoTimeoutSeconds;
  // As OpenSSH does: a server with several host keys should show one known_hosts lists,
  // else a trusted host would be refused for showing a key we have never seen.
  auto path = knownHostsPath();
  std::optional<HostEntries> known;
  std::string hostKeys = kHostKeys;
  if (path) {
    known = HostEntries::read(*path, server.Host, server.Port);
    hostKeys = preferKeyTypes(kHostKeys, known->keyTypes());
  }
  if (auto st = configure(s, handshakeSeconds, hostKeys); !st)
    return st;

  ssh_callbacks_init(&conn.callbacks);
  conn.callbacks.global_request_function = refuseGlobalRequest;
  ssh_set_callbacks(s, &conn.callbacks);
  ssh_set_message_callback(s, refuseMessage, nullptr);

  conn.socket.adopt(std::move(fd));
  socket_t raw = conn.socket.get();
  if (raw < 0)
    return base::Error("ssh: lost the connection's socket");
  if (auto st = setOption(s, SSH_OPTIONS_FD, &raw, "socket"); !st)
    return st;
  ErrorLog log;
  if (ssh_connect(s) != SSH_OK) {
    std::string text = ssh_get_error(s);
    for (const auto& m : {"no match for method", "SSH_MSG_DISCONNECT"}) {
      if (auto found = log.find(m)) {
        text = *found;
        break;
      }
    }
    if (text.find("Timeout connecting") != std::string::npos) {
      return base::Error(fmt::format(
          "ssh: the server sent no identification and key exchange within {} s", handshakeSeconds));
    }
    return handshakeCause(text);
  }

  ssh_key rawServerKey = nullptr;
  if (ssh_get_server_publickey(s, &rawServerKey) != SSH_OK) {
    return base::Error(fmt::format("ssh: no host key from the server: {}", ssh_get_error(s)));
  }
  KeyPtr serverKey(rawServerKey);
  if (!path)
    return path.error();
  if (auto st = known->check(serverKey.get()); !st)
    return st;

  long authSeconds = kAuthTimeoutSeconds;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &authSeconds);
  if (auto st = authenticate(s, server, key); !st)
    return st;
  long noSeconds = kNoTimeoutSeconds;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &noSeconds);
  return base::Status::success();
}

struct ExecState {
  Capture out;
  Capture err;
  ExitReport report;
  bool closed = false;
};

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* st = static_cast<ExecState*>(user);
  (isStderr ? st->err : st->out).append(static_cast<const char*>(data), len);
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

// The message is built once, around the standard error, which may be large: it is copied out
// of the capture into its place and never copied again on the way to the operator.
base::Error commandFailed(const base::Error& cause, ExecState& st) {
  std::string head = fmt::format("command execution failed: {}", cause.message());
  auto message = st.err.take(head + ", stderr: ");
  if (!message)
    return base::Error::wrap(head, message.error());
  return base::Error::withCause(std::move(*message), cause);
}

}  // namespace

SSHClient::SSHClient(std::unique_ptr<Connection> client, const config::Server& server)
    : client_(std::move(client)), server_(server) {}

SSHClient::~SSHClient() = default;

base::Status SSHClient::Close() {
  client_.reset();
  return base::Status::success();
}

base::Result<std::string> SSHClient::ExecuteCommand(std::string_view command) {
  // An exec request carries a C string in libssh; a NUL would silently cut the command.
  if (command.find('\0') != std::string_view::npos) {
    return base::Error("command text contains a NUL byte");
  }
  if (!client_)
    return base::Error("failed to create session: ssh: connection is closed");
  ssh_session s = client_->session.get();
  ChannelPtr channel(ssh_channel_new(s));
  if (!channel) {
    return base::Error::wrap("failed to create session", base::Error(ssh_get_error(s)));
  }
  if (ssh_channel_open_session(channel.get()) != SSH_OK) {
    return base::Error::wrap("failed to create session", channelOpenCause(ssh_get_error(s)));
  }

  ExecState st;
  ssh_channel_callbacks_struct callbacks{};
  ssh_callbacks_init(&callbacks);
  callbacks.userdata = &st;
  callbacks.channel_data_function = onData;
  callbacks.channel_close_function = onClose;
  callbacks.channel_exit_status_function = onExitStatus;
  callbacks.channel_exit_signal_function = onExitSignal;
  ssh_set_channel_callbacks(channel.get(), &callbacks);
  std::optional<base::Error> failure;
  {
    CallbackGuard guard{channel.get(), &callbacks};
    std::string text(command);
    if (ssh_channel_request_exec(channel.get(), text.c_str()) != SSH_OK) {
      base::Error cause = ssh_get_error_code(s) == SSH_REQUEST_DENIED
                              ? base::Error(fmt::format("ssh: command {} failed", text))
                              : base::Error(ssh_get_error(s));
      ssh_channel_close(channel.get());
      return commandFailed(cause, st);
    }
    ssh_channel_send_eof(channel.get());

    EventPtr event(ssh_event_new());
    if (!event || ssh_event_add_session(event.get(), s) != SSH_OK) {
      failure = base::Error("ssh: cannot wait for the command");
    } else {
      // A broken connection ends the wait as a close would, with what arrived until then.
      while (!st.closed && ssh_is_connected(s) != 0) {
        if (ssh_event_dopoll(event.get(), -1) == SSH_ERROR)
          break;
      }
      ssh_event_remove_session(event.get(), s);
    }
    ssh_channel_close(channel.get());
  }
  if (failure)
    return commandFailed(*failure, st);
  if (base::Status outcome = exitOutcome(st.report); !outcome) {
    return commandFailed(outcome.error(), st);
  }
  return st.out.take();
}

base::Result<std::string> SSHClient::ExecuteScript(const std::string& scriptPath) {
  auto content = readWholeFile(scriptPath);
  if (!content) {
    return base::Error::wrap(fmt::format("failed to read script file {}", scriptPath),
                             content.error());
  }
  return ExecuteCommand(*content);
}

base::Result<std::unique_ptr<SSHClient>> NewSSHClient(const config::Server& server,
                                                      int64_t timeout) {
  KeyPtr key;
  if (!server.KeyFile.empty()) {
    auto bytes = readWholeFile(server.KeyFile);
    if (!bytes) {
      return base::Error::wrap(fmt::format("failed to read key file {}", server.KeyFile),
                               bytes.error());
    }
    auto parsed = parsePrivateKey(*bytes);
    std::fill(bytes->begin(), bytes->end(), '\0');
    if (!parsed)
      return base::Error::wrap("failed to parse private key", parsed.error());
    key = std::move(parsed.value());
  }
  if (server.Password.empty() && !key) {
    return base::Error(
        fmt::format("no authentication method available for server {}", server.Name));
  }

  const std::string where =
      fmt::format("failed to connect to {}@{}:{}", server.User, server.Host, server.Port);
  auto fd = dialTcp(server.Host, server.Port, timeout);
  if (!fd)
    return base::Error::wrap(where, fd.error());

  auto conn = std::make_unique<SSHClient::Connection>();
  conn->session.reset(ssh_new());
  if (!conn->session) {
    return base::Error::wrap(where, base::Error("ssh: handshake failed: ssh: out of memory"));
  }
  if (auto st = handshake(*conn, std::move(fd.value()), server, timeout, key.get()); !st) {
    return base::Error::wrap(where, base::Error::wrap("ssh: handshake failed", st.error()));
  }
  return std::unique_ptr<SSHClient>(new SSHClient(std::move(conn), server));
}

}  // namespace ssh
