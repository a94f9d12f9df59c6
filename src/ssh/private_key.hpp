// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <libssh/libssh.h>

#include <cstddef>
#include <memory>
#include <mutex>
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
/// found" (with how to convert it, for a PuTTY key), "ssh: this private key is passphrase
/// protected", "ssh: unsupported key type %q", or an "ssh: ..." cause of our own when the contents
/// cannot be used, whatever the bytes. Never prompts.
base::Result<KeyPtr> parsePrivateKey(std::string_view bytes);

/// Whether parsePrivateKey refuses `bytes` only for want of a passphrase: an encrypted PEM
/// block or a key in the OpenSSH format with a cipher.
bool needsPassphrase(std::string_view bytes);

/// A passphrase-protected key, decrypted once and kept for every connection that uses it. Each
/// connection signs with a copy of its own: connections run on many threads, and one libssh key
/// is not to be used by two at a time.
class UnlockedKey {
 public:
  explicit UnlockedKey(KeyPtr key) : key_(std::move(key)) {}
  /// A key equal to this one that shares nothing with it; callable from any thread.
  base::Result<KeyPtr> copy() const;

 private:
  KeyPtr key_;
  mutable std::mutex mutex_;
};

/// The key in the first PEM block of `bytes`, decrypted with `passphrase`. Both kinds ssh-keygen
/// writes are read: the OpenSSH format (bcrypt KDF) and encrypted PEM. Fails with "ssh: wrong
/// passphrase" when it does not unlock the key, or as parsePrivateKey would for a key of a type
/// it refuses.
base::Result<std::unique_ptr<UnlockedKey>> decryptPrivateKey(std::string_view bytes,
                                                             const base::Secret& passphrase);

}  // namespace ssh
