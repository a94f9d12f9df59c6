// SPDX-License-Identifier: Apache-2.0
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

std::string utf16(std::string_view ascii, bool little) {
  std::string out;
  for (char c : ascii)
    out += little ? std::string{c, '\0'} : std::string{'\0', c};
  return out;
}

// UTF-16 is told by its byte order mark, or by NUL high bytes in its first characters.
TEST(WideEncoding, Table) {
  const std::optional<std::string_view> little = "UTF-16 (little-endian)";
  const std::optional<std::string_view> big = "UTF-16 (big-endian)";
  struct Case {
    std::string text;
    std::optional<std::string_view> want;
  } cases[] = {
      {"\xFF\xFE" + utf16("server \"a\" {}\r\n", true), little},
      {"\xFE\xFF" + utf16("server \"a\" {}\r\n", false), big},
      {"\xFF\xFE", little},
      {utf16("server \"a\" {}\r\n", true), little},
      {utf16("# c\r\n", false), big},
      {utf16("x", true), little},  // one character is enough
      {"", std::nullopt},
      {"x", std::nullopt},
      {"server \"a\" {}\n", std::nullopt},
      {"\xEF\xBB\xBFserver", std::nullopt},        // UTF-8 with its mark
      {std::string("se\0ver", 6), std::nullopt},   // a NUL somewhere is not the pattern
      {std::string("\0\0\0\0", 4), std::nullopt},  // nor are NULs alone
      {std::string("a\0bc", 4), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wideEncoding(c.text), c.want) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace base
