// SPDX-License-Identifier: Apache-2.0
#include "cli/value_reader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <string>

#include "base/quote.hpp"

namespace cli {
namespace {

// Builds the shared message shape: routine name, the quoted text and the reason, for example
// parseInt: parsing "30s": invalid syntax.
base::Error readerError(std::string_view routine, std::string_view text, std::string_view reason) {
  return base::Error(fmt::format("{}: parsing {}: {}", routine, base::quote(text), reason));
}

// Value of a digit in bases up to 36, with letters in either case. Any other character gets 99,
// which exceeds every base used and is caught as bad syntax.
int digitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  return 99;
}

}  // namespace

base::Result<int64_t> parseInt(std::string_view text) {
  auto syntax = [&] { return readerError("parseInt", text, "invalid syntax"); };
  std::string_view rest = text;
  bool negative = false;
  // At most one sign is taken: "--30" leaves "-30", whose '-' maps to 99 and fails.
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty())
    return syntax();

  int base = 10;
  // A base prefix counts as a digit for the underscore rule, so "0x_1f" is fine.
  bool lastWasDigit = false;
  // A lone "0" skips prefix handling and reads in base 10.
  if (rest[0] == '0' && rest.size() > 1) {
    // Setting bit 0x20 lowercases an ASCII letter, so "0X" and "0x" match alike. For "08" the
    // marker is '8', so the text falls to base 8 and its 8 then fails.
    char marker = static_cast<char>(rest[1] | 0x20);
    if (marker == 'x' || marker == 'o' || marker == 'b') {
      base = marker == 'x' ? 16 : marker == 'o' ? 8 : 2;
      rest.remove_prefix(2);
      lastWasDigit = true;
      if (rest.empty())
        return syntax();
    } else {
      base = 8;  // the leading 0 itself is a digit of the number
    }
  }

  // Check the whole text before the size, so "9999999999999999999x" is a syntax error.
  uint64_t magnitude = 0;
  bool overflow = false;
  bool sawDigit = false;
  for (char c : rest) {
    // An underscore must follow a digit or a prefix: "3__0" fails at the second underscore, "_30"
    // at the first.
    if (c == '_') {
      if (!lastWasDigit)
        return syntax();
      lastWasDigit = false;
      continue;
    }
    int digit = digitValue(c);
    if (digit >= base)
      return syntax();
    lastWasDigit = true;
    sawDigit = true;
    if (!overflow) {
      auto b = static_cast<uint64_t>(base);
      auto d = static_cast<uint64_t>(digit);
      // Tests whether magnitude * base + digit would exceed UINT64_MAX without computing it, so
      // the product cannot wrap.
      if (magnitude > (UINT64_MAX - d) / b)
        overflow = true;
      else
        magnitude = magnitude * b + d;
    }
  }
  // Rejects a trailing underscore, as in "30_" or "0x_".
  if (!lastWasDigit || !sawDigit)
    return syntax();

  // 2^63 is allowed only with a minus sign, which gives INT64_MIN; the largest positive value is
  // 2^63 - 1.
  constexpr uint64_t limit = uint64_t{1} << 63;
  if (overflow || magnitude > limit || (!negative && magnitude == limit))
    return readerError("parseInt", text, "value out of range");
  if (negative)
    return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Exact match against fixed spellings, with no trimming or case folding: "tRUE" and " true" fail.
base::Result<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> truths = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> falsehoods = {"0",     "f",     "F",
                                                                 "FALSE", "false", "False"};
  for (std::string_view word : truths)
    if (text == word)
      return true;
  for (std::string_view word : falsehoods)
    if (text == word)
      return false;
  return readerError("parseBool", text, "invalid syntax");
}

base::Result<std::string> parseChoice(std::string_view text,
                                      const std::vector<std::string>& choices) {
  // Exact, case-sensitive match that returns the stored choice. The error lists the choices in
  // their given order and leaves naming the flag to the caller.
  for (const std::string& choice : choices)
    if (text == choice)
      return choice;
  return base::Error(fmt::format("must be one of: {}", fmt::join(choices, ", ")));
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  std::string item;
  int depth = 0;
  for (char c : text) {
    // Every '[' deepens, but a ']' at depth zero is kept as an ordinary character: "a],b" gives
    // "a]" and "b". Brackets stay in the item.
    if (c == '[') {
      ++depth;
    } else if (c == ']' && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      // Empty items are dropped, so "a,,b," gives "a" and "b", and "," gives nothing.
      if (!item.empty())
        items.push_back(std::move(item));
      item.clear();
      continue;
    }
    item += c;
  }
  // The last item has no comma after it. With an unclosed bracket the depth never returns to zero,
  // so the rest of the text stays in this one item.
  if (!item.empty())
    items.push_back(std::move(item));
  return items;
}

}  // namespace cli
