// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "config/config.hpp"
#include "ssh/ssh_client.hpp"

namespace commands {

/// How often a passphrase is asked for before its key file is given up.
inline constexpr int kPassphraseAttempts = 3;

/// A passphrase-protected key file that a run will use.
struct LockedKeyFile {
  std::string path;  // as written in the configuration
  base::Secret contents;
  std::vector<std::string> servers;  // the servers that use it, in order of first use
};

/// The passphrase-protected key files of the servers the actions of `config` run on, in order
/// of first use. A file that cannot be read is left for its connections to report; actions
/// after one whose servers cannot be found are not looked at, since the run stops there.
std::vector<LockedKeyFile> lockedKeyFiles(const config::Config& config);

/// With a terminal, asks there, once per file, for the passphrase of each file lockedKeyFiles
/// finds, echo off, naming the file and its servers; a wrong one is asked for again,
/// kPassphraseAttempts times in all, and an empty answer skips the file. The keys it unlocks,
/// and a cause for those it gave up on. Without a terminal no key file is even read, and
/// nothing is unlocked. Fails when the run is interrupted or the terminal cannot be read.
base::Result<ssh::UnlockedKeys> askPassphrases(const config::Config& config);

}  // namespace commands
