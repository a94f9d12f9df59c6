// SPDX-License-Identifier: Apache-2.0
#include "commands/passphrases.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/file.hpp"
#include "base/quote.hpp"
#include "base/terminal.hpp"
#include "ssh/private_key.hpp"

namespace commands {
namespace {

// A prompt names this many servers and counts the rest.
constexpr size_t kServersNamed = 5;

// Names at most kServersNamed servers and counts the rest: a key used by seven servers names the
// first five and adds " and 2 more". Both the names and the path go through displayText.
std::string prompt(const LockedKeyFile& file) {
  std::string servers;
  for (size_t i = 0; i < file.servers.size() && i < kServersNamed; ++i)
    servers += (i == 0 ? "" : ", ") + base::displayText(file.servers[i]);
  if (file.servers.size() > kServersNamed)
    servers += fmt::format(" and {} more", file.servers.size() - kServersNamed);
  return fmt::format(
      "Enter passphrase for key file {} (used by {}): ", base::displayText(file.path), servers);
}

// Asks until the passphrase unlocks the key or the attempts run out; an empty answer leaves
// the file as it is.
base::Status unlock(base::Terminal& terminal, const LockedKeyFile& file,
                    ssh::UnlockedKeys& unlocked) {
  // The prompt is built once and asked again on every attempt.
  const std::string question = prompt(file);
  for (int attempt = 1; attempt <= kPassphraseAttempts; ++attempt) {
    auto answer = terminal.askHidden(question);
    // If the terminal cannot ask, the whole round of prompts stops with that error.
    if (!answer) {
      return base::Error::wrap(fmt::format("failed to ask for the passphrase of key file {}",
                                           base::displayPath(file.path)),
                               answer.error());
    }
    // Skipping adds nothing to `unlocked` for this path.
    if (answer->empty())
      return base::Status::success();
    auto key = ssh::decryptPrivateKey(file.contents.view(), *answer);
    if (key) {
      // A key that decrypts is stored under its path, and no more attempts are made.
      unlocked.emplace(file.path, std::shared_ptr<const ssh::UnlockedKey>(std::move(key.value())));
      return base::Status::success();
    }
    terminal.say("Wrong passphrase.\n");
  }
  // Once every attempt is wrong, the path gets an error entry instead of a key, and success is
  // still returned so the other key files are asked for.
  terminal.say(fmt::format("Giving up on key file {} after {} wrong passphrases.\n",
                           base::displayText(file.path), kPassphraseAttempts));
  unlocked.emplace(file.path,
                   base::Error(fmt::format("ssh: this private key is passphrase protected, and the "
                                           "passphrase was wrong {} times",
                                           kPassphraseAttempts)));
  return base::Status::success();
}

}  // namespace

// Walks the actions in order and, for each server they target, looks at its KeyFile, its hops'
// IdentityFiles and its own IdentityFiles. Each path is read once. A file that needs a passphrase
// is kept with the servers that use it, each name listed once, in first-seen order.
std::vector<LockedKeyFile> lockedKeyFiles(const config::Config& config) {
  constexpr size_t kNotLocked = static_cast<size_t>(-1);
  std::vector<LockedKeyFile> files;
  // The keys are views into the config's strings.
  std::unordered_map<std::string_view, size_t> byPath;  // every key file seen, locked or not
  std::vector<std::unordered_set<std::string_view>> named;
  for (const config::Action& action : config.Actions) {
    auto servers = config::getServersForAction(action, config);
    // Stops at the first action whose servers cannot be resolved; any files found before it are
    // kept.
    if (!servers)
      break;
    for (const config::Server* server : *servers) {
      auto consider = [&](const std::string& path) {
        if (path.empty())
          return;
        // kNotLocked marks a path already seen that was unreadable or unprotected, so it is not
        // read again.
        auto [at, fresh] = byPath.try_emplace(path, kNotLocked);
        if (fresh) {
          // A read that fails or is too large counts as not locked.
          auto bytes = base::readFile(path, ssh::kMaxKeyFileBytes);
          if (bytes && ssh::needsPassphrase(*bytes)) {
            at->second = files.size();
            files.push_back({path, base::Secret(*bytes), {}});
            named.emplace_back();
          }
          // The read buffer is wiped after the check, whether or not the file was kept.
          if (bytes)
            base::wipeBytes(bytes->data(), bytes->size());
        }
        // The per-file set stops a server that reaches the same file by several routes from being
        // listed twice.
        if (at->second != kNotLocked && named[at->second].insert(server->Name).second)
          files[at->second].servers.push_back(server->Name);
      };
      consider(server->KeyFile);
      // The key files the user's ssh_config names, the jump hosts' among them.
      for (const config::Hop& hop : server->Hops)
        for (const std::string& path : hop.IdentityFiles)
          consider(path);
      for (const std::string& path : server->IdentityFiles)
        consider(path);
    }
  }
  return files;
}

base::Result<ssh::UnlockedKeys> askPassphrases(const config::Config& config) {
  ssh::UnlockedKeys unlocked;
  // Without a terminal no one is asked, and the result holds no entries.
  auto terminal = base::Terminal::open();
  if (!terminal)
    return unlocked;
  for (const LockedKeyFile& file : lockedKeyFiles(config))
    if (auto asked = unlock(*terminal, file, unlocked); !asked)
      return asked.error();
  return unlocked;
}

}  // namespace commands
