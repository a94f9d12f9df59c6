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

/// The lines of a known-hosts file (OpenSSH format, plain or hashed names) that list one
/// host, read once per connection: first to order the host-key algorithms, then to check the
/// key the server shows. Host fields match as in OpenSSH: "*" and "?" wildcards, "[host]:port"
/// for ports other than 22, and a matching "!pattern" keeps its line from applying. Malformed
/// lines are skipped; a missing or unreadable file lists nothing.
class HostEntries {
 public:
  /// The lines of the file at `path` that list `host`:`port`.
  static HostEntries read(const std::string& path, std::string_view host, int64_t port);

  /// The key types (e.g. "ssh-ed25519"), each once in file order, of the keys listed,
  /// "@revoked" and "@cert-authority" lines left out.
  std::vector<std::string> keyTypes() const;

  /// Accepts `key` only when a line lists that very key and no "@revoked" line names it. The
  /// refusal names the host, the key type and its SHA256 fingerprint, says why the file did
  /// not vouch for it (changed, not listed, no file) and gives the line that trusts it.
  base::Status check(ssh_key key) const;

 private:
  struct Listed {
    KeyPtr key;
    bool revoked;
    int lineNo;
  };

  std::string path_;
  std::string host_;
  int64_t port_ = 0;
  bool missing_ = false;
  std::optional<std::string> readError_;
  std::vector<Listed> listed_;
};

/// The comma-separated host-key `algorithms` with those a key of one of `keyTypes` verifies
/// moved to the front ("ssh-rsa" covers rsa-sha2-256, rsa-sha2-512 and ssh-rsa; the ECDSA
/// and Ed25519 types cover their own name), both groups keeping their order.
std::string preferKeyTypes(std::string_view algorithms, const std::vector<std::string>& keyTypes);

/// The known-hosts line that trusts `key` for `host`:`port`: "<name> <type> <base64>".
std::string knownHostsLine(std::string_view host, int64_t port, ssh_key key);

/// "SHA256:<base64>" of `key`, as OpenSSH prints it.
std::string fingerprint(ssh_key key);

}  // namespace ssh
