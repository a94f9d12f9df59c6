#pragma once

#include <libssh/libssh.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace ssh {

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
/// An owned libssh key (private with its public half, or public only).
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

/// The most a key file may hold: far above any real key (a 16384-bit RSA key takes 13 KB).
inline constexpr size_t kMaxKeyFileBytes = 1 << 20;

/// The private key in the first PEM block of `bytes`, able to sign. Fails with "ssh: no key
/// found", "ssh: this private key is passphrase protected", "ssh: unsupported key type %q",
/// or an "ssh: ..." cause of our own when the contents cannot be used. Never prompts.
base::Result<KeyPtr> parsePrivateKey(std::string_view bytes);

/// Whether parsePrivateKey refuses `bytes` only for want of a passphrase: an encrypted PEM
/// block or a key in the OpenSSH format with a cipher.
bool needsPassphrase(std::string_view bytes);

/// The key in the first PEM block of `bytes`, decrypted with `passphrase`, as unencrypted key
/// text for parsePrivateKey. Both kinds ssh-keygen writes are read: the OpenSSH format (bcrypt
/// KDF) and encrypted PEM. Fails with "ssh: wrong passphrase" when it does not unlock the key.
base::Result<base::Secret> decryptPrivateKey(std::string_view bytes,
                                             const base::Secret& passphrase);

}  // namespace ssh
