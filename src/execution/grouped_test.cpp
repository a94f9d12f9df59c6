// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "execution/grouped_reporter.hpp"

namespace execution {
namespace {

TEST(CompactNames, FoldsNumberedNames) {
  struct Case {
    std::vector<std::string_view> names;
    std::string folded;
  };
  // The cases cover a lone name, unsorted input, a name with no number, differing digit widths,
  // several prefixes and a repeated name.
  const Case cases[] = {
      {{"web01"}, "web01"},
      {{"web01", "web02", "web03", "web05"}, "web[01-03,05]"},
      {{"web05", "web01", "web03", "web02"}, "web[01-03,05]"},
      {{"db", "web1", "web2"}, "db,web[1-2]"},
      {{"web9", "web10", "web11"}, "web9,web[10-11]"},  // widths differ: 9 is not 09
      {{"a1", "b1", "a2"}, "a[1-2],b1"},
      {{"x", "y"}, "x,y"},
      {{"n1", "n1"}, "n1"},
  };
  // Streaming the expected text labels which case failed.
  for (const Case& c : cases)
    EXPECT_EQ(compactNames(c.names), c.folded) << c.folded;
}

}  // namespace
}  // namespace execution
