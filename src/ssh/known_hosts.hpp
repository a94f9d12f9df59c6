#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ssh {

/// The operator's known-hosts list: $HOME/.ssh/known_hosts, home from HOME, else from the
/// user database.
base::Result<std::string> knownHostsPath();

/// The name a known-hosts line lists `host` under: lower-cased, bare for port 22, else
/// "[host]:port".
std::string knownHostsName(std::string_view host, int64_t port);

/// Accepts `key` only when the known-hosts file at `path` (OpenSSH format, plain or hashed
/// names) lists that very key for `host`:`port` and no "@revoked" line names it. A malformed
/// line is skipped. The refusal names the host, the key type and its SHA256 fingerprint, and
/// tells how to trust the key or that it has changed.
base::Status checkHostKey(const std::string& path, std::string_view host, int64_t port,
                          ssh_key key);

/// The key types (e.g. "ssh-ed25519"), each once in file order, of the keys the known-hosts
/// file at `path` lists for `host`:`port` on lines matched as `checkHostKey` matches them,
/// "@revoked" and "@cert-authority" lines left out. None for a missing file.
std::vector<std::string> listedKeyTypes(const std::string& path, std::string_view host,
                                        int64_t port);

/// The comma-separated host-key `algorithms` with those a key of one of `keyTypes` verifies
/// moved to the front ("ssh-rsa" covers rsa-sha2-256, rsa-sha2-512 and ssh-rsa; the ECDSA
/// and Ed25519 types cover their own name), both groups keeping their order.
std::string preferKeyTypes(std::string_view algorithms, const std::vector<std::string>& keyTypes);

/// "SHA256:<base64>" of `key`, as OpenSSH prints it.
std::string fingerprint(ssh_key key);

}  // namespace ssh
