#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesLikeAPrintfQuotedString) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\keys\id)", R"("C:\\keys\\id")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x85", "\"caf\xc3\xa9 \xe2\x9c\x85\""},  // printable runes stay
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space is escaped
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xff"
       "a",
       R"("\xffa")"},  // invalid UTF-8 byte
      {"'", R"("'")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Quote, BackQuoteOnlyWhenNothingNeedsEscaping) {
  EXPECT_EQ(backQuote("foo"), "`foo`");
  EXPECT_EQ(backQuote("a\tb"), "`a\tb`");
  EXPECT_EQ(backQuote("a`b"), R"("a`b")");
  EXPECT_EQ(backQuote("a\nb"), R"("a\nb")");
}

}  // namespace
}  // namespace base
