// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_output.hpp"
#include "base/error.hpp"
#include "base/socket.hpp"
#include "base/task.hpp"

struct ssh_session_struct;  // libssh's session

namespace ssh {

/// The largest script file that is sent: a script travels as the command line, which a server
/// bounds far below this.
inline constexpr size_t kMaxScriptBytes = 4 << 20;

class UnlockedKey;

/// A passphrase-protected key file after its passphrase was asked for: its key, or why there is
/// none.
using Unlocked = base::Result<std::shared_ptr<const UnlockedKey>>;

/// Unlocked key files by path as written.
using UnlockedKeys = std::map<std::string, Unlocked, std::less<>>;

/// Told of each host key added to known_hosts on first contact: one line for the operator.
using HostKeyAdded = std::function<void(std::string_view notice)>;

/// Where to connect and how to log in.
struct Target {
  std::string name;  ///< how messages name the server
  std::string host;
  int64_t port = 22;
  std::string user;
  std::string password;  ///< empty: no password login
  std::string keyFile;   ///< private key path; empty: no key login
  bool agent = false;    ///< also log in with the keys of the user's SSH agent
  /// The key file's key, decrypted once with the passphrase asked for at the terminal (or why it
  /// could not be); null: the file is read as it is.
  const Unlocked* unlockedKey = nullptr;
  /// Reached through a jump host: why that jump host's own connection broke, once it has, to
  /// name it when this connection breaks with it.
  std::function<std::optional<base::Error>()> hopLost = nullptr;
  /// Set: a server for which known_hosts has no line at all has the key it shows added there,
  /// and this is told; unset: such a key is refused as unknown.
  const HostKeyAdded* acceptNewHostKeys = nullptr;
  /// More private key files, tried after keyFile in order; those missing are passed over.
  std::vector<std::string> identityFiles{};
  /// Their keys decrypted with passphrases asked for at the terminal, by path; may be null.
  const UnlockedKeys* unlockedIdentities = nullptr;
  /// More known-hosts files whose lines vouch for host keys, beside the operator's list.
  std::vector<std::string> knownHostsFiles{};
  /// The agent's socket; empty: the one SSH_AUTH_SOCK names.
  std::string agentSocket{};
  /// Only the agent's keys that are those of keyFile or identityFiles are offered.
  bool agentIdentitiesOnly = false;
};

/// Opens the byte stream a connection runs over, as a task.
using OpenStream = std::function<base::Task<base::Result<base::UniqueSocket>>()>;

/// One open, authenticated SSH connection.
class SSHClient {
  // Only NewSSHClient can make one, and so only it creates clients.
  struct Token {
    explicit Token() = default;
  };

 public:
  struct Connection;

  /// Wraps an authenticated connection; only NewSSHClient can make the token.
  SSHClient(Token, std::unique_ptr<Connection> connection);
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;
  ~SSHClient();

  /// Runs `command`, with LF line ends, in a new session, handing its output to `sink` as it
  /// arrives.
  base::Task<base::CommandEnd> execute(std::string command, base::OutputSink& sink);
  /// Reads the local file at `scriptPath` and runs its whole text, without a UTF-8 byte order
  /// mark at its start, as execute() does.
  base::Task<base::CommandEnd> executeScript(std::string scriptPath, base::OutputSink& sink);
  /// Runs `command` in a new session; the command's standard output, or an error.
  base::Task<base::Result<std::string>> runCommand(std::string command);
  /// Reads the local file at `scriptPath` and runs its whole text as one command, without a
  /// UTF-8 byte order mark at its start.
  base::Task<base::Result<std::string>> runScript(std::string scriptPath);

  /// runCommand and runScript for code that is not a task: they run on a loop of their own.
  base::Result<std::string> ExecuteCommand(std::string_view command);
  base::Result<std::string> ExecuteScript(const std::string& scriptPath);
  /// Closes the connection at once; the destructor closes it too if still open.
  base::Status Close();

 private:
  friend base::Task<base::Result<std::unique_ptr<SSHClient>>> connectTo(const Target&, int64_t,
                                                                        OpenStream);
  // A jump host's connection is driven by its own loop once it is open.
  friend ssh_session_struct* sessionOf(SSHClient& client);

  std::unique_ptr<Connection> connection_;
};

/// Opens an authenticated connection to `target`. `timeout` seconds bound the connect and,
/// each afresh, the key exchange, opening a session, sending the command (while it makes no
/// progress), the exec request's answer and sending the end of input (0: no bound);
/// authentication has 120 seconds a request and the command's run is never bounded. Every
/// wait ends at once when the connection is lost or the run is interrupted.
base::Result<std::unique_ptr<SSHClient>> NewSSHClient(const Target& target, int64_t timeout);

/// NewSSHClient as a task: every wait lets the calling thread's loop run its other tasks. With
/// `open`, the connection runs over the stream it gives (a connection forwarded by a jump host)
/// instead of a TCP connection dialled to the target; `open` is called once the key file has
/// been read. `target` is read until the task ends, so it must outlive it.
base::Task<base::Result<std::unique_ptr<SSHClient>>> connectTo(const Target& target,
                                                               int64_t timeout,
                                                               OpenStream open = {});

}  // namespace ssh
