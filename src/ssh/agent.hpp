// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/socket.hpp"
#include "base/task.hpp"
#include "base/worker.hpp"

namespace ssh {

class AgentStream;

/// The user's SSH agent, reached for one server's login and never forwarded: on POSIX the
/// agent listening at SSH_AUTH_SOCK, on Windows the named pipe SSH_AUTH_SOCK names or else
/// that of Windows' own OpenSSH agent. Every exchange with it, and every libssh call that
/// waits for one, runs on the agent's own thread while the calling task is parked: an agent
/// that is slow to answer holds up its own server and no other.
class Agent {
  struct Token {
    explicit Token() = default;
  };

 public:
  /// Connects to the agent (the one at `socket`, when not empty) and makes sure it holds keys
  /// that libssh can use; each exchange with it, then and later, gets `seconds`. Fails with "ssh:
  /// agent requested but SSH_AUTH_SOCK is not set", "ssh: cannot reach the agent at PATH:
  /// <reason>", "ssh: the agent at PATH holds no keys", "ssh: the agent at PATH holds N keys, ..."
  /// when libssh cannot take so many, or another "ssh: ..." cause.
  /// With `only` (public key blobs), libssh is shown only the agent's keys among them, and
  /// the result is null when the agent holds none of them.
  static base::Task<base::Result<std::unique_ptr<Agent>>> open(
      int64_t seconds, std::string socket = {},
      std::optional<std::vector<std::string>> only = std::nullopt);

  Agent(Token, std::unique_ptr<base::Worker> worker, int64_t seconds, std::string socket);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  /// One call of libssh's agent authentication (ssh_userauth_agent) for `user`: the server is
  /// asked about each key, and the agent signs only for one it accepts. The first call lends
  /// the agent to `session`; libssh's requests then pass through us, each answered within the
  /// bound or not at all.
  base::Task<int> authenticate(ssh_session session, const std::string& user);

  /// Takes the agent back from the session it was lent to; due before that session is freed.
  void release();

  /// Why the agent stopped answering while lent, if it did.
  std::optional<base::Error> fault() const;

 private:
  base::Status connect();
  base::Status checkKeys();
  base::Result<std::string> talk(std::string_view request);
  std::string keepOnly(const std::string& answer, uint32_t& kept) const;
  base::Status lend(ssh_session session);
  void relay();
  void setFault(base::Error error);

  std::unique_ptr<base::Worker> worker_;
  int64_t seconds_;
  std::string socket_;                            // asked for; empty: the user's agent
  std::optional<std::vector<std::string>> only_;  // the key blobs libssh may see; unset: all
  bool noneOfOnly_ = false;                       // the agent holds none of only_
  std::string path_;                              // where the agent is, as messages name it
  std::unique_ptr<AgentStream> stream_;           // to the agent
  base::UniqueSocket ours_, theirs_;              // the socket pair; libssh talks on theirs_
  std::unique_ptr<AgentStream> libssh_;           // our end of the pair
  ssh_session lentTo_ = nullptr;
  std::thread relay_;
  mutable std::mutex mutex_;
  std::optional<base::Error> fault_;
};

}  // namespace ssh
