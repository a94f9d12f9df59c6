// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

/// How much of an outside text displayText() shows by default.
inline constexpr size_t kDisplayTextLimit = 512;

/// The text between double quotes, with `"` and `\` escaped, control and non-printable
/// characters as escape sequences (\n, \t, \x01, \u00a0) and invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view text);

/// The text between back quotes when it holds no back quote and no character that needs an
/// escape; otherwise the same as quote().
std::string backQuote(std::string_view text);

/// A file path for a message: as written when each of its characters shows as itself, else as
/// quote() gives it, so a tab or a newline that a string escape put into the path shows as that
/// escape and never reaches the screen raw.
std::string displayPath(std::string_view path);

/// `text` made safe to show on a terminal, for text that comes from outside: the escapes of
/// quote() (a double quote stays as it is), so no control, format or bidirectional-override
/// character and no invalid byte reaches the screen raw; cut after `maxBytes` of input with a
/// marker that says how much was left out.
std::string displayText(std::string_view text, size_t maxBytes = kDisplayTextLimit);

}  // namespace base
