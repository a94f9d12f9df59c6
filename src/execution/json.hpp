// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "execution/reporter.hpp"

namespace execution {

/// Appends `text` to `out` as a JSON string, quotes included; `text` must be valid UTF-8.
void appendJsonString(std::string& out, std::string_view text);

/// True when `bytes` is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

/// `bytes` in standard base64, with padding.
std::string base64(std::string_view bytes);

/// `time` as RFC 3339 in UTC with milliseconds: "2026-12-18T03:19:02.123Z".
std::string rfc3339(WallClock::time_point time);

}  // namespace execution
