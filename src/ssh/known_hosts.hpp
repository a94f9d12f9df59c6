// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ssh/private_key.hpp"

namespace ssh {

/// The operator's known-hosts list: .ssh/known_hosts in the home directory (HOME, else the
/// user database; on Windows USERPROFILE, where Windows' own OpenSSH keeps it).
base::Result<std::string> knownHostsPath();

/// The name a known-hosts line lists `host` under: lower-cased, bare for port 22, else
/// "[host]:port".
std::string knownHostsName(std::string_view host, int64_t port);

/// The lines of a known-hosts file that list one host: first to order the host-key algorithms,
/// then to check the key the server shows. Host fields match as in OpenSSH: "*" and "?"
/// wildcards, "[host]:port" for ports other than 22, hashed names, and a matching "!pattern"
/// keeps its line from applying. Malformed lines are skipped.
class HostEntries {
 public:
  /// The key types (e.g. "ssh-ed25519"), each once in file order, of the keys listed,
  /// "@revoked" and "@cert-authority" lines left out.
  std::vector<std::string> keyTypes() const;

  /// Accepts `key` only when a line lists that very key and no "@revoked" line names it. The
  /// refusal names the host, the key type and its SHA256 fingerprint, says why the file did
  /// not vouch for it (changed, not listed, no file) and gives the line that trusts it.
  base::Status check(ssh_key key) const;

  /// True when no line at all names the host, whatever its key or marker: a host never met.
  bool listsNothing() const { return named_ == 0; }

  /// Adds the lines of `more`, found for the same host in another file.
  void merge(HostEntries&& more);

 private:
  friend class KnownHosts;
  struct Listed {
    KeyPtr key;
    bool revoked;
    int lineNo;
    std::string file;  // the file the line is in
  };

  std::string path_;
  std::string host_;
  int64_t port_ = 0;
  bool missing_ = false;
  std::vector<Listed> listed_;
  int named_ = 0;  // lines naming the host, those whose key we cannot read included
};

/// A known-hosts file (OpenSSH format) read and indexed once, so that a lookup costs the lines
/// that may list the host (those naming it, wildcard patterns and hashed names), not the whole
/// file. Immutable once read: any number of threads may look up at once.
class KnownHosts {
 public:
  /// Reads the file at `path`; a missing file lists nothing, and a UTF-8 byte order mark is
  /// skipped. Fails, without advice to add lines, when the file cannot be read ("cannot read
  /// the known_hosts file: open PATH: too many open files") or is in UTF-16.
  static base::Result<std::shared_ptr<const KnownHosts>> read(const std::string& path);
  /// The file at `path` whose text is `text`, as read() takes it.
  static base::Result<std::shared_ptr<const KnownHosts>> parse(const std::string& path,
                                                               std::string text);

  /// The lines that list `host`:`port`.
  HostEntries find(std::string_view host, int64_t port) const;

  KnownHosts() = default;
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;

 private:
  enum class Marker : uint8_t { kNone, kRevoked, kCertAuthority };
  // A line that lists a key: where its host field starts and where the line ends in text_.
  struct Line {
    uint32_t begin, end;
    int lineNo;
    Marker marker;
  };

  std::string path_;
  bool missing_ = false;
  std::string text_;
  std::vector<Line> lines_;
  // (hash of a lower-cased name, line) for the names lines list plainly, sorted.
  std::vector<std::pair<size_t, uint32_t>> byName_;
  // Lines a name lookup cannot find (hashed names, wildcards), checked on every lookup.
  std::vector<uint32_t> scanned_;

  void index();
};

/// The lines of the operator's known-hosts list (knownHostsPath) that list `host`:`port`. The
/// list is read once for the run and shared by every connection; only a change to the file (its
/// size or modification time) makes the next lookup read it again.
/// With `moreFiles`, their lines that list the host count too (a missing file lists nothing);
/// a refusal names the file and line of the line that decides it, and the operator's list as
/// the place to add a line.
base::Result<HostEntries> knownHostsFor(std::string_view host, int64_t port,
                                        const std::vector<std::string>& moreFiles = {});

/// Trusts `key` for `host`:`port` on first contact: appends its line to the known-hosts file at
/// `path` (made, with its folder, for the owner only when missing), under a lock that writers of
/// this and other processes take in turn. A line for the host that appeared meanwhile decides
/// instead: the same key is accepted without a second line, any other refused as check()
/// refuses it. True when the line was added.
base::Result<bool> addHostKey(const std::string& path, std::string_view host, int64_t port,
                              ssh_key key);

/// The comma-separated host-key `algorithms` with those a key of one of `keyTypes` verifies
/// moved to the front ("ssh-rsa" covers rsa-sha2-256, rsa-sha2-512 and ssh-rsa; the ECDSA
/// and Ed25519 types cover their own name), both groups keeping their order.
std::string preferKeyTypes(std::string_view algorithms, const std::vector<std::string>& keyTypes);

/// The known-hosts line that trusts `key` for `host`:`port`: "<name> <type> <base64>".
std::string knownHostsLine(std::string_view host, int64_t port, ssh_key key);

/// "SHA256:<base64>" of `key`, as OpenSSH prints it.
std::string fingerprint(ssh_key key);

}  // namespace ssh
