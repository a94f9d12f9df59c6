// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include "execution/connector.hpp"
#include "ssh/ssh_client.hpp"

namespace execution {

/// What a run asks of its SSH connections beyond each server's own attributes.
struct SshOptions {
  /// Set: a server (or jump host) for which known_hosts has no line at all has its key added
  /// there, and each key added is told here.
  ssh::HostKeyAdded acceptNewHostKeys;
  /// True when the command line set the connect time-out: a server's own ConnectTimeout (from
  /// ssh_config) is then passed over.
  bool timeoutGiven = true;
};

/// The connector over SSH: each connection is an authenticated ssh::SSHClient. A server whose
/// key file is in `unlocked` uses the key decrypted there instead of reading the file. Servers
/// with a jump are reached through their jump host in `config`, whose connection each action
/// makes once, when the first server behind it needs it, and ends with the action.
std::unique_ptr<Connector> sshConnector(const config::Config& config,
                                        ssh::UnlockedKeys unlocked = {}, SshOptions options = {});

}  // namespace execution
