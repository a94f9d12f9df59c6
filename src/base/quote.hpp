#pragma once

#include <string>
#include <string_view>

namespace base {

/// The text between double quotes, with `"` and `\` escaped, control and non-printable
/// characters as escape sequences (\n, \t, \x01, \u00a0) and invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view text);

/// The text between back quotes when it holds no back quote and no character that needs an
/// escape; otherwise the same as quote().
std::string backQuote(std::string_view text);

}  // namespace base
