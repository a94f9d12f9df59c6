// SPDX-License-Identifier: Apache-2.0
#include "base/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace base {

// Bytes below 0x80 are their own code point; other bytes go to utf8proc_iterate, limited to the
// rest of the text, and a rejected sequence gives {-1, 1} so a walk steps over one byte. Bytes C3
// A9 give {0xE9, 2}.
Rune runeAt(std::string_view text, size_t at) {
  if (at >= text.size())
    return {};
  auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80)
    return {byte, 1};
  utf8proc_int32_t code = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + at,
                                        static_cast<utf8proc_ssize_t>(text.size() - at), &code);
  if (n <= 0)
    return {-1, 1};
  return {code, static_cast<size_t>(n)};
}

std::optional<std::string_view> wideEncoding(std::string_view text) {
  constexpr std::string_view kLittle = "UTF-16 (little-endian)", kBig = "UTF-16 (big-endian)";
  if (text.starts_with("\xFF\xFE"))
    return kLittle;
  if (text.starts_with("\xFE\xFF"))
    return kBig;
  // Without a mark: the first characters (ASCII in any configuration) have a zero high byte.
  constexpr size_t kUnitsLookedAt = 4;
  // At most four two-byte units are checked and an odd last byte is ignored; each unit must be
  // nonzero then zero for little-endian, or zero then nonzero for big-endian, so "a\0bc" fails at
  // its second unit.
  const size_t units = std::min(text.size() / 2, kUnitsLookedAt);
  if (units == 0)
    return std::nullopt;
  bool little = true, big = true;
  for (size_t i = 0; i < units; ++i) {
    const bool firstZero = text[2 * i] == '\0', secondZero = text[2 * i + 1] == '\0';
    little = little && !firstZero && secondZero;
    big = big && firstZero && !secondZero;
  }
  if (little)
    return kLittle;
  if (big)
    return kBig;
  return std::nullopt;
}

}  // namespace base
