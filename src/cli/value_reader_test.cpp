// SPDX-License-Identifier: Apache-2.0
#include "cli/value_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cli {
namespace {

// One parseInt input with either its expected value or its full expected error message.
struct IntCase {
  std::string text;
  int64_t value;
  std::string error;  // empty when the text reads
};

// Integers follow their base prefix, sign and underscore rules over the full 64-bit range.
TEST(ValueReader, ParseInt) {
  // Each spelling of 30 exercises one base: 0x1e is 16 + 14, 036 is 3*8 + 6, and 0b11110 is 16 + 8
  // + 4 + 2. 9223372036854775808 is 2^63, which is too large as a positive number but valid with a
  // minus sign. 0x1_0000_0000_0000_0000 is 2^64 and overflows the unsigned accumulator. The quoted
  // text in errors escapes a newline and a non-ASCII byte, as "3\n" and "\xff" show.
  const std::vector<IntCase> cases = {
      {"30", 30, ""},
      {"+30", 30, ""},
      {"-30", -30, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"0x1e", 30, ""},
      {"0X1E", 30, ""},
      {"036", 30, ""},
      {"0o36", 30, ""},
      {"0O36", 30, ""},
      {"0b11110", 30, ""},
      {"0B11110", 30, ""},
      {"3_0", 30, ""},
      {"0x_1e", 30, ""},
      {"0_36", 30, ""},
      {"1_000_000", 1000000, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"0x7fffffffffffffff", INT64_MAX, ""},
      {"-0x8000000000000000", INT64_MIN, ""},
      {"", 0, R"(parseInt: parsing "": invalid syntax)"},
      {"+", 0, R"(parseInt: parsing "+": invalid syntax)"},
      {"30s", 0, R"(parseInt: parsing "30s": invalid syntax)"},
      {"1e3", 0, R"(parseInt: parsing "1e3": invalid syntax)"},
      {" 30", 0, R"(parseInt: parsing " 30": invalid syntax)"},
      {"--30", 0, R"(parseInt: parsing "--30": invalid syntax)"},
      {"0x", 0, R"(parseInt: parsing "0x": invalid syntax)"},
      {"0b2", 0, R"(parseInt: parsing "0b2": invalid syntax)"},
      {"08", 0, R"(parseInt: parsing "08": invalid syntax)"},
      {"0xg", 0, R"(parseInt: parsing "0xg": invalid syntax)"},
      {"_30", 0, R"(parseInt: parsing "_30": invalid syntax)"},
      {"30_", 0, R"(parseInt: parsing "30_": invalid syntax)"},
      {"3__0", 0, R"(parseInt: parsing "3__0": invalid syntax)"},
      {"0x_", 0, R"(parseInt: parsing "0x_": invalid syntax)"},
      {"9223372036854775808", 0, R"(parseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0,
       R"(parseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", 0,
       R"(parseInt: parsing "99999999999999999999": value out of range)"},
      {"0x1_0000_0000_0000_0000", 0,
       R"(parseInt: parsing "0x1_0000_0000_0000_0000": value out of range)"},
      // A text that is not a number at all is a syntax error, however long its digits run.
      {"99999999999999999999x", 0, R"(parseInt: parsing "99999999999999999999x": invalid syntax)"},
      {"3\n", 0, R"(parseInt: parsing "3\n": invalid syntax)"},
      {"\xff", 0, R"(parseInt: parsing "\xff": invalid syntax)"},
  };
  for (const IntCase& c : cases) {
    auto result = parseInt(c.text);
    if (c.error.empty()) {
      // ASSERT stops the case before *result reads a failed result.
      ASSERT_TRUE(result.ok()) << c.text << ": " << result.error().message();
      EXPECT_EQ(*result, c.value) << c.text;
    } else {
      // On an unexpected success, the value read is printed.
      ASSERT_FALSE(result.ok()) << c.text << " read as " << *result;
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// Only the twelve spellings of true and false are bools.
TEST(ValueReader, ParseBool) {
  // All six spellings that read as true.
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto result = parseBool(text);
    ASSERT_TRUE(result.ok()) << text;
    EXPECT_TRUE(*result) << text;
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto result = parseBool(text);
    ASSERT_TRUE(result.ok()) << text;
    EXPECT_FALSE(*result) << text;
  }
  // Near misses: other words, empty text, mixed case, a leading blank and other digits all fail
  // with the same message shape.
  for (const char* text : {"yes", "", "tRUE", "on", " true", "2"}) {
    auto result = parseBool(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().message(),
              std::string("parseBool: parsing \"") + text + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace cli
