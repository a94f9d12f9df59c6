// SPDX-License-Identifier: Apache-2.0
#include "hcl/lexer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/quote.hpp"

namespace hcl {
namespace {

// Gives each token type a short label for the expected strings: brackets print as themselves,
// template and heredoc delimiters as two-letter codes, and every type without its own case falls
// to "OP", so the tests never tell one operator from another.
const char* shortName(TokenType t) {
  switch (t) {
    case TokenType::OBrace:
      return "{";
    case TokenType::CBrace:
      return "}";
    case TokenType::OBrack:
      return "[";
    case TokenType::CBrack:
      return "]";
    case TokenType::OParen:
      return "(";
    case TokenType::CParen:
      return ")";
    case TokenType::OQuote:
      return "OQ";
    case TokenType::CQuote:
      return "CQ";
    case TokenType::OHeredoc:
      return "OH";
    case TokenType::CHeredoc:
      return "CH";
    case TokenType::TemplateInterp:
      return "${";
    case TokenType::TemplateControl:
      return "%{";
    case TokenType::TemplateSeqEnd:
      return "SE";
    case TokenType::QuotedLit:
      return "Q";
    case TokenType::StringLit:
      return "S";
    case TokenType::NumberLit:
      return "N";
    case TokenType::Ident:
      return "I";
    case TokenType::Newline:
      return "NL";
    case TokenType::Invalid:
      return "BAD";
    case TokenType::BadUtf8:
      return "UTF8";
    case TokenType::Eof:
      return "EOF";
    default:
      return "OP";
  }
}

// "kind@begin-end" for every token, space-separated.
std::string lexed(const std::string& text, Diagnostics* diags = nullptr) {
  // Every source here is named "l.hcl", which is why rendered diagnostics in the expectations
  // begin with "l.hcl:line,column".
  auto name = std::make_shared<const std::string>("l.hcl");
  Source src(name, text);
  std::string out;
  // The diagnostics pointer is handed straight to lexAll, so tests that check reported problems
  // pass a Diagnostics of their own and the others pass nothing.
  for (const Token& t : lexAll(src, diags)) {
    if (!out.empty())
      out += ' ';
    out += shortName(t.type);
    // Eof is printed bare, so every expected string ends in "EOF"; each other token becomes label,
    // begin and end byte offsets with end exclusive, e.g. "I@0-1" for a one-byte identifier at the
    // start.
    if (t.type == TokenType::Eof)
      continue;
    out += '@';
    out += std::to_string(t.begin);
    out += '-';
    out += std::to_string(t.end);
  }
  return out;
}

struct Case {
  const char* input;
  const char* want;
};

// Tokens of the expression language, with their byte spans.
TEST(Lexer, NormalTokens) {
  // Trace of "1. 1e 1e+": a number stops before a dot with no digit after it and before an
  // exponent with no digits, so "1." gives N@0-1 then OP@1-2, and "1e" gives N@3-4 then the "e" as
  // I@4-5.
  const Case cases[] = {
      {"", "EOF"},
      {"a = 1.5e3", "I@0-1 OP@2-3 N@4-9 EOF"},
      {"1. 1e 1e+", "N@0-1 OP@1-2 N@3-4 I@4-5 N@6-7 I@7-8 OP@8-9 EOF"},
      {"22.22.0 1..2. 1e5.5e+2 1...", "N@0-7 N@8-12 OP@12-13 N@14-22 N@23-24 OP@24-27 EOF"},
      {"foo-bar_9 _x \xc3\xa9t\xc3\xa9", "I@0-9 I@10-12 I@13-18 EOF"},
      {"a.b[0]...", "I@0-1 OP@1-2 I@2-3 [@3-4 N@4-5 ]@5-6 OP@6-9 EOF"},
      {"== != <= >= => && || ! < > + - * / % ? : ,",
       "OP@0-2 OP@3-5 OP@6-8 OP@9-11 OP@12-14 OP@15-17 OP@18-20 OP@21-22 OP@23-24 OP@25-26 "
       "OP@27-28 OP@29-30 OP@31-32 OP@33-34 OP@35-36 OP@37-38 OP@39-40 OP@41-42 EOF"},
      {"a\r\nb\n", "I@0-1 NL@1-3 I@3-4 NL@4-5 EOF"},
      {"a # c\nb // d\r\nc", "I@0-1 NL@2-6 I@6-7 NL@8-14 I@14-15 EOF"},
      {"a /* x\ny */ b", "I@0-1 I@12-13 EOF"},
      {"\ta\t", "I@1-2 EOF"},
      {"{ } ( ) [ ]", "{@0-1 }@2-3 (@4-5 )@6-7 [@8-9 ]@10-11 EOF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lexed(c.input), c.want) << base::quote(c.input);
}

// Quoted templates: literal runs, interpolations, directives and strip markers.
TEST(Lexer, QuotedTemplates) {
  // In "ab\ncd" the newline ends the quoted template: after Q@1-3 comes NL, normal lexing resumes
  // so "cd" is an identifier, and the last quote opens a new template rather than closing one.
  const Case cases[] = {
      {R"("")", "OQ@0-1 CQ@1-2 EOF"},
      {R"("a${b}c")", "OQ@0-1 Q@1-2 ${@2-4 I@4-5 SE@5-6 Q@6-7 CQ@7-8 EOF"},
      {R"("${~b~}")", "OQ@0-1 ${@1-4 I@4-5 SE@5-7 CQ@7-8 EOF"},
      {R"("%{if x}y%{endif}")",
       "OQ@0-1 %{@1-3 I@3-5 I@6-7 SE@7-8 Q@8-9 %{@9-11 I@11-16 SE@16-17 CQ@17-18 EOF"},
      {R"("$${a}%%{b}")", "OQ@0-1 Q@1-11 CQ@11-12 EOF"},
      {R"("a\"b\\")", "OQ@0-1 Q@1-7 CQ@7-8 EOF"},
      {R"("${ {a="}"} }")",
       "OQ@0-1 ${@1-3 {@4-5 I@5-6 OP@6-7 OQ@7-8 Q@8-9 CQ@9-10 }@10-11 SE@12-13 CQ@13-14 EOF"},
      {"\"ab\ncd\"", "OQ@0-1 Q@1-3 NL@3-4 I@4-6 OQ@6-7 EOF"},
      {"\"a # b\"", "OQ@0-1 Q@1-6 CQ@6-7 EOF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lexed(c.input), c.want) << base::quote(c.input);
}

// Heredocs: one literal token per line, the end marker only on a line of its own.
TEST(Lexer, Heredocs) {
  // The closing marker must fill its line: "EOT x" stays literal as S@6-12, and "<< EOT" with a
  // space is not a heredoc opener but two operators and an identifier.
  const Case cases[] = {
      {"<<EOT\nab\nEOT\n", "OH@0-6 S@6-9 CH@9-12 NL@12-13 EOF"},
      {"<<-EOT\n  a\n  EOT", "OH@0-7 S@7-11 CH@11-16 EOF"},
      {"<<EOT\r\nx\r\nEOT\r\n", "OH@0-7 S@7-10 CH@10-13 NL@13-15 EOF"},
      {"<<EOT\na${b}\nEOT", "OH@0-6 S@6-7 ${@7-9 I@9-10 SE@10-11 S@11-12 CH@12-15 EOF"},
      {"<<EOT\nEOT x\nEOT", "OH@0-6 S@6-12 CH@12-15 EOF"},
      {"<<EOT\nx", "OH@0-6 S@6-7 EOF"},
      {"<< EOT\n", "OP@0-1 OP@1-2 I@3-6 NL@6-7 EOF"},
      {"a<<b", "I@0-1 OP@1-2 OP@2-3 I@3-4 EOF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lexed(c.input), c.want) << base::quote(c.input);
}

// Characters the language does not use become tokens of their own and are reported.
TEST(Lexer, InvalidInput) {
  // The token column and the problem count can differ for the same bytes: three bytes that are not
  // UTF-8 make one UTF8@0-3 token but three diagnostics, while three valid bytes that form an
  // unused character make one BAD@0-3 token and one diagnostic.
  struct BadCase {
    const char* input;
    const char* tokens;
    const char* summary;
    size_t problems;  // one per byte that is not UTF-8, each one column wide
  };
  const BadCase cases[] = {
      {"@", "BAD@0-1 EOF", "Invalid character", 1},
      {"a;", "I@0-1 BAD@1-2 EOF", "Invalid character", 1},
      {"\xe2\x82\xac", "BAD@0-3 EOF", "Invalid character", 1},
      {"a\rb", "I@0-1 BAD@1-2 I@2-3 EOF", "Invalid character", 1},
      {"\xff\xfe a", "UTF8@0-2 I@3-4 EOF", "Invalid character encoding", 2},
      {"\xc3", "UTF8@0-1 EOF", "Invalid character encoding", 1},
      {"\xed\xa0\x80", "UTF8@0-3 EOF", "Invalid character encoding", 3},
      {"\xc0\xaf", "UTF8@0-2 EOF", "Invalid character encoding", 2},
      {"\"\xe2\x82\"", "OQ@0-1 Q@1-3 CQ@3-4 EOF", "Invalid character encoding", 2},
      {"<<E\n\xff\nE", "OH@0-4 S@4-6 CH@6-7 EOF", "Invalid character encoding", 1},
      {"~", "BAD@0-1 EOF", "Invalid character", 1},
      {"/* x", "EOF", "Unterminated comment", 1},
  };
  for (const auto& c : cases) {
    Diagnostics diags;
    EXPECT_EQ(lexed(c.input, &diags), c.tokens) << base::quote(c.input);
    ASSERT_EQ(diags.size(), c.problems) << base::quote(c.input);
    for (const Diagnostic& d : diags) {
      EXPECT_EQ(d.summary, c.summary) << base::quote(c.input);
      // Each encoding diagnostic is one byte and so one column wide, which is why its end column
      // must be exactly start plus one.
      if (d.summary == "Invalid character encoding")
        EXPECT_EQ(d.subject->end.column, d.subject->start.column + 1) << base::quote(c.input);
    }
  }
}

// Comments are not text of the language: any bytes may stand in them.
TEST(Lexer, CommentsAreNotChecked) {
  Diagnostics diags;
  // A "#" or "//" comment comes out as a Newline spanning the comment and its line break (NL@0-4),
  // and the block comment yields no token at all, so "a" starts at byte 16.
  EXPECT_EQ(lexed("# \xff\n// \xfe\n/* \xc3 */a", &diags), "NL@0-4 NL@4-9 I@16-17 EOF");
  EXPECT_EQ(render(diags), "");
}

// A file of garbage yields the first problems only, the earliest of each kind.
TEST(Lexer, LexicalDiagnosticsAreCapped) {
  std::string text;
  // Each repeat holds one byte that is not UTF-8 and one invalid character, giving 1000 problems
  // of each kind; with each kind capped at kMaxLexicalDiagnostics the total is twice the cap, and
  // the first kept is the encoding problem at column 1.
  for (int i = 0; i < 1000; ++i)
    text += "\xff@";
  Diagnostics diags;
  lexed(text, &diags);
  EXPECT_EQ(diags.size(), 2 * kMaxLexicalDiagnostics);
  EXPECT_EQ(render({diags.front()}),
            "l.hcl:1,1-2: Invalid character encoding; All input files must be UTF-8 encoded. "
            "Ensure that UTF-8 encoding is selected in your editor.");
}

// Escape sequences in quoted strings: valid ones pass, others are reported at the backslash.
TEST(Lexer, EscapeProblems) {
  const Case cases[] = {
      {R"("\n\r\t\"\\\u00e9\U0001F600")", ""},
      {R"("\k")",
       "l.hcl:1,2-4: Invalid escape sequence; The symbol \"k\" is not a valid escape "
       "sequence selector."},
      {"\"\\\xc3\xa9\"",
       "l.hcl:1,2-4: Invalid escape sequence; The symbol \"\xc3\xa9\" is not a "
       "valid escape sequence selector."},
      {R"("\u12g4")",
       "l.hcl:1,2-4: Invalid escape sequence; The symbol \"u\" is not a valid "
       "escape sequence selector."},
      {R"("\U0010FFFF")", ""},
      {R"("\U00110000")",
       "l.hcl:1,2-12: Invalid escape sequence; The escape sequence "
       "\"\\\\U00110000\" does not stand for a Unicode character."},
      {R"("\$")",
       "l.hcl:1,2-4: Invalid escape sequence; The symbol \"$\" is not a valid escape "
       "sequence selector."},
  };
  for (const auto& c : cases) {
    std::string text = c.input;
    Source src(std::make_shared<const std::string>("l.hcl"), text);
    // The span covers the whole text, quotes included, as the literal handed to escapeProblems.
    EXPECT_EQ(render(escapeProblems(src, Span{0, text.size()})), c.want) << c.input;
  }
}

// Unescaping gives the final text of a literal.
TEST(Lexer, Unescape) {
  // A bad escape such as "\k" and "$$" or "%%" not followed by "{" are kept exactly as written.
  const Case quoted[] = {
      {R"(a\nb)", "a\nb"},
      {R"(\"\\\t\r)", "\"\\\t\r"},
      {R"(\u0041\U0001F600)", "A\xf0\x9f\x98\x80"},
      {"$${x}%%{y}", "${x}%{y}"},
      {"$$x %%", "$$x %%"},
      {R"(\k)", R"(\k)"},
  };
  for (const auto& c : quoted)
    EXPECT_EQ(unescapeQuoted(c.input), c.want) << c.input;
  // Heredoc unescaping resolves only "$${" and "%%{"; the backslash-n stays as two characters.
  EXPECT_EQ(unescapeHeredoc("$${x} %%{y} \\n"), "${x} %{y} \\n");
}

// Literal text goes unmarked only when unescaping would leave it as written.
TEST(Lexer, RewrittenLiterals) {
  // '+' marks a literal whose unescaped value differs from its raw text and '-' one that does not;
  // the heredoc gives one S per line, and only the "$${x}" line is rewritten.
  const Case cases[] = {
      {R"("plain text")", "Q-"}, {R"("a\nb")", "Q+"},
      {R"("$${x}")", "Q+"},      {R"("%%{x}")", "Q+"},
      {R"("$x %y $$x")", "Q-"},  {R"("a${b}c\t")", "Q- Q+"},
      {R"("\k")", "Q+"},         {"<<EOT\nline\n$${x}\n\\n\nEOT\n", "S- S+ S-"},
  };
  for (const auto& c : cases) {
    Source src(std::make_shared<const std::string>("r.hcl"), c.input);
    std::string got;
    for (const Token& t : lexAll(src, nullptr)) {
      bool literal = t.type == TokenType::QuotedLit || t.type == TokenType::StringLit;
      // Tokens that are not literals must never carry the rewritten flag.
      EXPECT_TRUE(literal || !t.rewritten) << c.input;
      if (literal) {
        got += got.empty() ? "" : " ";
        got += shortName(t.type);
        got += t.rewritten ? '+' : '-';
        std::string_view raw = t.text(c.input);
        std::string value =
            t.type == TokenType::QuotedLit ? unescapeQuoted(raw) : unescapeHeredoc(raw);
        // For an unmarked literal the unescaped value must equal the raw bytes, so raw text can
        // stand in for the value.
        if (!t.rewritten)
          EXPECT_EQ(value, raw) << c.input;
      }
    }
    EXPECT_EQ(got, c.want) << c.input;
  }
}

}  // namespace
}  // namespace hcl
