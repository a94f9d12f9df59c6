// SPDX-License-Identifier: Apache-2.0
#include "base/utf8.hpp"

#include <utf8proc.h>

namespace base {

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

}  // namespace base
