// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the private-key reader, as if read from a key file, and checks the
// promises that callers rely on: it returns, with a key able to sign or with an "ssh: ..."
// cause fit for a terminal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/private_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto key = ssh::parsePrivateKey(bytes);
  if (key) {
    if (!*key || ssh_key_is_private(key->get()) != 1)
      std::abort();
    return 0;
  }
  const std::string& message = key.error().message();
  if (message.rfind("ssh: ", 0) != 0)
    std::abort();
  for (unsigned char c : message)
    if (c < 0x20 || c == 0x7f)
      std::abort();  // the file's bytes reach the terminal only escaped
  return 0;
}
