// SPDX-License-Identifier: Apache-2.0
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

// A path shows as written unless a character in it would not show as itself.
TEST(Quote, DisplayPathQuotesOnlyWhatCannotShow) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"keys/id", "keys/id"},
      {R"(C:\keys\id)", R"(C:\keys\id)"},  // backslashes stay single in a plain path
      {R"(my "keys"/id ed)", R"(my "keys"/id ed)"},
      {"caf\xc3\xa9/\xe2\x9c\x85.sh", "caf\xc3\xa9/\xe2\x9c\x85.sh"},
      {"", ""},
      // C:\tolvar\new_key as an HCL string reads it: the escapes come back, in quotes.
      {"C:\tolvar\new_key", R"("C:\tolvar\new_key")"},
      {"C:\\run\r.sh", R"("C:\\run\r.sh")"},
      {"bidi\xe2\x80\xae.sh", R"("bidi\u202e.sh")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(displayPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base

// Outside text shows escaped, never raw, and long text is cut with a marker.
TEST(DisplayText, EscapesWhatCouldDriveATerminal) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"OpenSSH_9.2p1 Debian", "OpenSSH_9.2p1 Debian"},
      {"say \"hi\" \\o/", "say \"hi\" \\\\o/"},
      {"\x1b]0;owned\a\x1b[2J", "\\x1b]0;owned\\a\\x1b[2J"},
      {"line\r\nnext", "line\\r\\nnext"},
      {"del\x7f c1\xc2\x9b", "del\\x7f c1\\u009b"},
      {"bidi \xe2\x80\xaeoverride\xe2\x81\xa6", "bidi \\u202eoverride\\u2066"},
      {"bad \xff\xc3", "bad \\xff\\xc3"},
      {"caf\xc3\xa9 \xf0\x9f\x9a\x80", "caf\xc3\xa9 \xf0\x9f\x9a\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::displayText(c.in), c.want) << c.in;
}

TEST(DisplayText, CutsLongTextAtACharacterWithAMarker) {
  EXPECT_EQ(base::displayText("abcdef", 4), "abcd[... 2 more bytes]");
  // The two-byte e-acute would cross the limit, so it goes with the rest.
  EXPECT_EQ(base::displayText("abc\xc3\xa9xyz", 4), "abc[... 5 more bytes]");
  EXPECT_EQ(base::displayText("abcd", 4), "abcd");
  EXPECT_EQ(base::displayText(std::string(100000, 'x')).size(),
            base::kDisplayTextLimit + std::string("[... 99488 more bytes]").size());
}
