// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

/// One step of a walk over UTF-8 text: a code point, or one byte that starts no valid sequence.
struct Rune {
  int32_t code = -1;  // -1 for an invalid byte
  size_t length = 0;  // bytes taken: 1 for an invalid byte, 0 only past the end of the text
};

/// The rune that starts at byte `at` of `text`.
Rune runeAt(std::string_view text, size_t at);

/// "UTF-16 (little-endian)" or "UTF-16 (big-endian)" for a text that Windows tools wrote in
/// UTF-16 (PowerShell 5.1's `>` and Out-File), told by its byte order mark or, without one, by a
/// NUL byte in every other byte of its first characters; nothing for any other text.
std::optional<std::string_view> wideEncoding(std::string_view text);

}  // namespace base
