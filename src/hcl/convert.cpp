// SPDX-License-Identifier: Apache-2.0
#include "hcl/convert.hpp"

#include <string_view>

#include "base/quote.hpp"

namespace hcl {
namespace {

// These are bare reasons with no location, for the caller to place in a diagnostic. The bounds in
// kWholeNumberReason are the limits of int64_t.
constexpr std::string_view kNullReason = "null value is not allowed";
constexpr std::string_view kUnknownReason = "value must be known";
constexpr std::string_view kWholeNumberReason =
    "value must be a whole number, between -9223372036854775808 and 9223372036854775807";

base::Error reason(std::string_view text) {
  return base::Error(std::string(text));
}

// The message puts the type name first, e.g. "string required" or "list of string required".
base::Error required(std::string_view typeName) {
  return base::Error(std::string(typeName) + " required");
}

// The checks every conversion makes first; nothing when the value may be converted further.
std::optional<base::Error> unusable(const Value& value, bool nullAllowed) {
  // The unknown check runs before the null check and looks through nested elements. So a tuple
  // holding an unknown element fails here with "value must be known", not with an "element N:"
  // message.
  if (!value.isWhollyKnown())
    return reason(kUnknownReason);
  // Only the list and map conversions pass true, because they turn null into an empty result.
  if (value.isNull() && !nullAllowed)
    return reason(kNullReason);
  return std::nullopt;
}

// toInt64 gives nothing for a fraction or an out-of-range value. So 22.5 and 9223372036854775808
// both fail with the range message, while 22.0 gives 22.
base::Result<int64_t> numberToInt64(const Number& number) {
  if (auto whole = number.toInt64())
    return *whole;
  return reason(kWholeNumberReason);
}

// Only `a` is lowered, so `b` must already be lowercase; callers pass "true" or "false". For
// example, "TRUE" against "true" matches.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i])
      return false;
  }
  return true;
}

// As convertToString, moving a string out rather than copying it.
base::Result<std::string> takeString(Value&& value) {
  // A string is moved out without copying its text; every other kind falls back to
  // convertToString.
  if (value.kind() == ValueKind::String)
    return std::move(value).takeString();
  return convertToString(value);
}

}  // namespace

base::Result<std::string> convertToString(const Value& value) {
  if (auto error = unusable(value, false))
    return *error;
  switch (value.kind()) {
    case ValueKind::String:
      return value.asString();
    case ValueKind::Number:
      // Number::toString gives the canonical text, so 1.50 becomes "1.5" and 1e3 becomes "1000".
      return value.asNumber().toString();
    case ValueKind::Bool:
      return std::string(value.asBool() ? "true" : "false");
    default:
      // Tuples and objects are never flattened into text.
      return required("string");
  }
}

base::Result<int64_t> convertToInt64(const Value& value) {
  if (auto error = unusable(value, false))
    return *error;
  switch (value.kind()) {
    case ValueKind::Number:
      return numberToInt64(value.asNumber());
    case ValueKind::String: {
      const std::string& text = value.asString();
      // Text that is not decimal in form, such as "abc", "", " 22", "22." or "0x16", gets a
      // different message than a well-formed number out of range. A leading sign, as in "+22", is
      // accepted.
      if (!Number::looksDecimal(text))
        return reason("a number is required");
      // A decimal text whose exponent is too large to read is far outside the range, or has a
      // fractional part, unless its digits are all zero (then it reads as zero).
      auto number = Number::parseDecimal(text);
      if (!number)
        return reason(kWholeNumberReason);
      return numberToInt64(*number);
    }
    default:
      return required("number");
  }
}

base::Result<bool> convertToBool(const Value& value) {
  if (auto error = unusable(value, false))
    return *error;
  switch (value.kind()) {
    case ValueKind::Bool:
      return value.asBool();
    case ValueKind::String: {
      const std::string& text = value.asString();
      // Only these four exact spellings convert; "yes" or "" fall through to the plain reason.
      if (text == "true" || text == "1")
        return true;
      if (text == "false" || text == "0")
        return false;
      // A case-only mismatch such as "True" or "FALSE" gets a hint naming the lowercase spelling.
      if (equalsIgnoringAsciiCase(text, "true"))
        return reason(R"(a bool is required; to convert from string, use lowercase "true")");
      if (equalsIgnoringAsciiCase(text, "false"))
        return reason(R"(a bool is required; to convert from string, use lowercase "false")");
      return reason("a bool is required");
    }
    default:
      return required("bool");
  }
}

// Converts a copy through the rvalue overload, so both share one code path and the caller's value
// is left untouched.
base::Result<std::vector<std::string>> convertToStringList(const Value& value) {
  return convertToStringList(Value(value));
}

base::Result<StringMap> convertToStringMap(const Value& value) {
  return convertToStringMap(Value(value));
}

base::Result<std::vector<std::string>> convertToStringList(Value&& value) {
  if (auto error = unusable(value, true))
    return *error;
  // After the unknown check, null is the one value that converts to an empty list.
  if (value.isNull())
    return std::vector<std::string>{};
  if (value.kind() != ValueKind::Tuple)
    return required("list of string");
  // The elements are moved out, so each string element can then be moved rather than copied.
  Value::Tuple elements = std::move(value).takeTuple();
  std::vector<std::string> list;
  list.reserve(elements.size());
  for (Value& element : elements) {
    auto text = takeString(std::move(element));
    // `list.size()` equals the failing element's index, because every earlier element was pushed.
    // A failing second element reports "element 1: ...".
    if (!text.ok())
      return base::Error("element " + std::to_string(list.size()) + ": " + text.error().message());
    list.push_back(std::move(*text));
  }
  return list;
}

base::Result<StringMap> convertToStringMap(Value&& value) {
  if (auto error = unusable(value, true))
    return *error;
  if (value.isNull())
    return StringMap{};
  if (value.kind() != ValueKind::Object)
    return required("map of string");
  Value::Object attributes = std::move(value).takeObject();
  StringMap map;  // objects keep their attributes in name order already
  map.reserve(attributes.size());
  for (auto& [key, element] : attributes) {
    auto text = takeString(std::move(element));
    if (!text.ok())
      return base::Error("element " + base::quote(key) + ": " + text.error().message());
    // The key is moved only on success, after the error path above has read it.
    map.emplace_back(std::move(key), std::move(*text));
  }
  return map;
}

}  // namespace hcl
