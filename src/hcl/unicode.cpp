// SPDX-License-Identifier: Apache-2.0
#include "hcl/unicode.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace hcl {

bool isComposedAlready(std::string_view text) {
  // Text whose code points all lie below U+0300 is already in NFC: nothing there decomposes or
  // combines. In UTF-8 such text has no byte of 0xCC or above, which covers ASCII and Latin-1
  // letters such as "é" and skips the library call for most configuration text. (Invalid UTF-8
  // would be returned unchanged anyway.)
  size_t i = 0;
  // ASCII, nearly all of it, is passed eight bytes at a time.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080u) != 0)
      break;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0xCC)
      return false;
  return true;
}

std::string toNFC(std::string text) {
  if (isComposedAlready(text))
    return text;

  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  if (length < 0)
    return text;
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(length));
}

}  // namespace hcl
