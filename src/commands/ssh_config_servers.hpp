// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "base/error.hpp"
#include "config/config.hpp"
#include "ssh_config/ssh_config.hpp"

namespace commands {

/// Completes each server of `config` from the user's ssh_config: its host becomes the
/// HostName found for it; its port, user, key files, known_hosts files, connect time-out and
/// jump hosts (each resolved through the same file) are the file's where the server block gives
/// none; user and port fall back to the local user and 22, key files to the default
/// ~/.ssh/id_ed25519, id_ecdsa and id_rsa that exist; the agent is tried last unless the file
/// says IdentityAgent none (with IdentitiesOnly yes, only for the files' keys). A server the file
/// forbids to reach (a ProxyCommand, a Match exec) keeps why, to fail when it is connected to.
void completeServers(config::Config& config, const ssh_config::SshConfig& sshConfig,
                     const ssh_config::Local& local);

}  // namespace commands
