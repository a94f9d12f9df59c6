// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cli {

/// A signed 64-bit integer in base 10, or base 16/8/2 after "0x"/"0o" (or a bare leading "0")/
/// "0b", with an optional sign and single underscores between digits and after a prefix.
/// Fails with `parseInt: parsing "<value>": invalid syntax` or `...: value out of range`.
base::Result<int64_t> parseInt(std::string_view text);

/// One of 1 t T TRUE true True 0 f F FALSE false False.
/// Fails with `parseBool: parsing "<value>": invalid syntax`.
base::Result<bool> parseBool(std::string_view text);

/// `text` if it is one of `choices`; else fails with `must be one of: <a>, <b>, <c>`.
base::Result<std::string> parseChoice(std::string_view text,
                                      const std::vector<std::string>& choices);

/// The items of a comma-separated list: split at commas outside square brackets, empty items
/// left out. An unclosed bracket keeps the rest of the text in its item.
std::vector<std::string> splitList(std::string_view text);

}  // namespace cli
