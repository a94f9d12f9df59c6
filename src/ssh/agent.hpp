// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace ssh {

/// The user's SSH agent, reached for one server's login and never forwarded. On POSIX it is
/// the agent listening at SSH_AUTH_SOCK; libssh's Windows build has no agent client, so there
/// open() fails.
class Agent {
 public:
  /// Connects to the agent and makes sure it holds a key; each exchange with it, then and
  /// later, gets `seconds`. Fails with "ssh: agent requested but SSH_AUTH_SOCK is not set",
  /// "ssh: cannot reach the agent at PATH: <reason>", "ssh: the agent at PATH holds no keys"
  /// or another "ssh: ..." cause.
  static base::Result<std::unique_ptr<Agent>> open(int64_t seconds);

  virtual ~Agent() = default;

  /// One call of libssh's agent authentication (ssh_userauth_agent) for `user`: the server is
  /// asked about each key, and the agent signs only for one it accepts. The first call lends
  /// the agent to `session`; libssh's requests then pass through us, each answered within the
  /// bound or not at all.
  virtual int authenticate(ssh_session session, const std::string& user) = 0;

  /// Takes the agent back from the session it was lent to; due before that session is freed.
  virtual void release() = 0;

  /// Why the agent stopped answering while lent, if it did.
  virtual std::optional<base::Error> fault() const = 0;
};

}  // namespace ssh
