// SPDX-License-Identifier: Apache-2.0
#include "ssh/command_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ssh {
namespace {

// Each CR LF pair becomes LF; every other byte, a CR on its own included, stays.
TEST(WithLfLineEnds, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"uptime", "uptime"},
      {"cd /tmp\nls\n", "cd /tmp\nls\n"},
      {"cd /tmp\r\nls\r\n", "cd /tmp\nls\n"},
      {"cd /tmp\r\nls", "cd /tmp\nls"},            // no line end at the end
      {"a\nb\r\nc\n", "a\nb\nc\n"},                // mixed
      {"\r\n\r\n", "\n\n"},                        // only line ends
      {"printf 'x\ry'\n", "printf 'x\ry'\n"},      // a lone CR stays
      {"a\r\r\nb", "a\r\nb"},                      // the CR before a CR LF stays
      {"a\r", "a\r"},                              // a CR at the very end stays
      {"\n\r", "\n\r"},                            // LF CR is not a pair
      {"\xEF\xBB\xBFls\r\n", "\xEF\xBB\xBFls\n"},  // a command keeps what it starts with
      {std::string("a\0b\r\n", 5), std::string("a\0b\n", 4)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withLfLineEnds(c.in), c.out) << testing::PrintToString(c.in);
}

// Only a UTF-8 byte order mark at the very start goes.
TEST(WithoutByteOrderMark, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF#!/bin/sh\r\n", "#!/bin/sh\r\n"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // only one, the file's own
      {"echo \xEF\xBB\xBF", "echo \xEF\xBB\xBF"},
      {"\xEF\xBBx", "\xEF\xBBx"},  // a partial mark is text
      {"\xFF\xFEx", "\xFF\xFEx"},  // a UTF-16 mark is not ours to drop
      {"#!/bin/sh\n", "#!/bin/sh\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withoutByteOrderMark(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace ssh
