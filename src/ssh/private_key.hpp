#pragma once

#include <libssh/libssh.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.hpp"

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
/// or an "ssh: ..." cause of our own when the contents cannot be used, whatever the bytes.
/// Never prompts.
base::Result<KeyPtr> parsePrivateKey(std::string_view bytes);

}  // namespace ssh
