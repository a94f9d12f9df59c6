// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "hcl/value.hpp"

namespace hcl {

/// A map of strings as name and value pairs in byte-wise name order, each name once: one
/// block of memory rather than a node per entry.
using StringMap = std::vector<std::pair<std::string, std::string>>;

// Each conversion returns the converted value or an Error whose message is the reason alone
// ("a number is required", "element 1: string required"), for the caller to place in a
// diagnostic. A value holding anything unknown fails with "value must be known".

/// A string as is, a number as its decimal text, a bool as "true" or "false".
base::Result<std::string> convertToString(const Value& value);
/// A whole number in the signed 64-bit range, or a string that as a whole is a decimal number
/// with such a value.
base::Result<int64_t> convertToInt64(const Value& value);
/// true or false, or one of the strings "true", "1", "false", "0".
base::Result<bool> convertToBool(const Value& value);
/// A tuple whose elements convert to strings, in order; null gives an empty list.
base::Result<std::vector<std::string>> convertToStringList(const Value& value);
/// An object whose attribute values convert to strings; null gives an empty map.
base::Result<StringMap> convertToStringMap(const Value& value);

// The same conversions of a value about to be dropped, moving its strings rather than copying
// them where it alone holds them.

/// As convertToStringList(const Value&).
base::Result<std::vector<std::string>> convertToStringList(Value&& value);
/// As convertToStringMap(const Value&).
base::Result<StringMap> convertToStringMap(Value&& value);

}  // namespace hcl
