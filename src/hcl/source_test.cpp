// SPDX-License-Identifier: Apache-2.0
#include "hcl/source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/quote.hpp"

namespace hcl {
namespace {

// Line and column of a byte offset: columns count grapheme clusters, LF and CR LF end lines.
TEST(Source, Positions) {
  struct Case {
    const char* text;
    size_t offset;
    int line;
    int column;
  };
  const Case cases[] = {
      {"", 0, 1, 1},
      {"\n", 0, 1, 1},
      {"\n", 1, 2, 1},
      {"ab", 2, 1, 3},
      {"ab", 99, 1, 3},
      {"a\r\nb", 1, 1, 2},
      {"a\r\nb", 3, 2, 1},
      {"a\rb", 2, 1, 3},
      {"a\xc3\xa9z", 3, 1, 3},
      {"e\xcc\x81x", 3, 1, 2},
      {"\tx", 1, 1, 2},
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9x", 11, 1, 2},
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaax", 8, 1, 2},
      {"\xff\xfex", 2, 1, 3},
      {"a\nb\nc\n", 5, 3, 2},
      {"a\nb\nc\n", 6, 4, 1},
  };
  auto name = std::make_shared<const std::string>("s.hcl");
  for (const auto& c : cases) {
    Source src(name, c.text);
    Pos p = src.pos(c.offset);
    EXPECT_EQ(p.line, c.line) << base::quote(c.text) << " @" << c.offset;
    EXPECT_EQ(p.column, c.column) << base::quote(c.text) << " @" << c.offset;
  }
}

// Positions asked for in any order agree with a fresh lookup (the column scan resumes).
TEST(Source, PositionsInAnyOrder) {
  auto name = std::make_shared<const std::string>("s.hcl");
  std::string text =
      "ae\xcc\x81\tb\xff\xf0\x9f\x98\x80"
      "c\nxy\xcc\x81z";
  Source shared(name, text);
  std::vector<size_t> order;
  for (size_t i = 0; i <= text.size(); ++i)
    order.push_back(i);
  for (size_t i = text.size() + 1; i-- > 0;)
    order.push_back(i);
  for (size_t i = 0; i <= text.size(); i += 3)
    order.push_back(i);
  for (size_t offset : order) {
    Source fresh(name, text);
    EXPECT_EQ(shared.pos(offset), fresh.pos(offset)) << offset;
  }
}

// Ranges share the file name and keep byte offsets; an empty span has start equal to end.
TEST(Source, Ranges) {
  auto name = std::make_shared<const std::string>("s.hcl");
  std::string text = "ab\ncd";
  Source src(name, text);
  Range r = src.range(1, 4);
  EXPECT_EQ(r.filename.get(), name.get());
  EXPECT_EQ(r.start, (Pos{1, 2, 1}));
  EXPECT_EQ(r.end, (Pos{2, 2, 4}));
  Range empty = src.range(Span{3, 3});
  EXPECT_EQ(empty.start, empty.end);
  EXPECT_EQ(r.file(), "s.hcl");
}

// Grapheme clusters: combining marks and joined emoji count once, bad bytes once each.
TEST(Source, CountGraphemes) {
  EXPECT_EQ(countGraphemes(""), 0u);
  EXPECT_EQ(countGraphemes("abc"), 3u);
  EXPECT_EQ(countGraphemes("e\xcc\x81"), 1u);
  EXPECT_EQ(countGraphemes("\r\n"), 1u);
  EXPECT_EQ(countGraphemes("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"), 1u);
  EXPECT_EQ(countGraphemes("\xff\xff"), 2u);
}

}  // namespace
}  // namespace hcl
