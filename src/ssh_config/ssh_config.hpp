// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ssh_config {

/// One hop of a ProxyJump list: "[user@]host[:port]"; port 0 and an empty user when not given.
struct Hop {
  std::string user;
  std::string host;
  int64_t port = 0;
};

/// What an OpenSSH client configuration says for one host, the first value of each keyword
/// that applies, with "~" and the "%" tokens expanded.
struct HostConfig {
  std::string hostName;  ///< HostName, else the host looked up
  std::optional<int64_t> port;
  std::optional<std::string> user;
  std::vector<std::string> identityFiles;  ///< every IdentityFile that applies, in order
  bool identitiesOnly = false;
  std::optional<std::string> identityAgent;  ///< a socket path, or "none"; unset: SSH_AUTH_SOCK
  std::vector<Hop> proxyJump;                ///< empty: dialled directly ("none" too)
  std::vector<std::string> userKnownHostsFiles;
  std::vector<std::string> globalKnownHostsFiles;
  std::optional<int64_t> connectTimeout;
};

/// The local facts "%" tokens and Match stand for.
struct Local {
  std::string home;  ///< %d, and what "~" stands for
  std::string user;  ///< %u, and the remote user when nothing else names one
};

/// An OpenSSH client configuration (ssh_config), read once: Host and Match blocks, Include,
/// and the keywords we apply. Keywords that would weaken our host-key checks change nothing;
/// ProxyCommand and Match exec, which would run local commands, fail the hosts they apply to.
/// Immutable once read: any number of threads may look up at once.
class SshConfig {
 public:
  /// Parses `text`, the file at `path`; Include reads further files (relative names from
  /// `local.home`/.ssh). Fails on a malformed line with "PATH line N: why".
  static base::Result<std::shared_ptr<const SshConfig>> parse(std::string_view text,
                                                              const std::string& path,
                                                              const Local& local);
  /// Reads and parses the file at `path`; a missing file is an empty configuration unless
  /// `mustExist`.
  static base::Result<std::shared_ptr<const SshConfig>> read(const std::string& path,
                                                             bool mustExist, const Local& local);

  /// What applies to `host` (as a server's `host` names it) when it logs in as `user` (empty:
  /// as the file says, else as the local user). Fails for a host a ProxyCommand or Match exec
  /// applies to, or whose values do not read ("bad port", an unknown "%" token).
  base::Result<HostConfig> lookup(std::string_view host, std::string_view user) const;

  /// True when a StrictHostKeyChecking line says no, off or accept-new anywhere in the files:
  /// we do not obey it, and say so once.
  bool weakensHostKeyChecking() const { return weakensHostKeyChecking_; }

  SshConfig() = default;
  SshConfig(const SshConfig&) = delete;
  SshConfig& operator=(const SshConfig&) = delete;

  struct Condition;
  struct Entry;

 private:
  friend class Parser;
  Local local_;
  std::vector<Condition> conditions_;
  std::vector<Entry> entries_;
  bool weakensHostKeyChecking_ = false;
};

/// The hops of a ProxyJump value ("none": none); fails on a hop that does not read.
base::Result<std::vector<Hop>> parseProxyJump(std::string_view value);

/// `text` against a pattern of "*" (any run of characters) and "?" (any one character),
/// comparing letters case-blind.
bool matchPattern(std::string_view text, std::string_view pattern);

}  // namespace ssh_config
