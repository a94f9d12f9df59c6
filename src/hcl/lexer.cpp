// SPDX-License-Identifier: Apache-2.0
#include "hcl/lexer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace hcl {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Accepts either case, since hexValue folds letters to lowercase.
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// substr shortens the view at the end of text, so a prefix running past it just compares unequal;
// pos itself must not exceed text.size().
bool startsWith(std::string_view text, size_t pos, std::string_view prefix) {
  return text.substr(pos, prefix.size()) == prefix;
}

// Length of the line end at `pos` (LF or CR LF), 0 when there is none.
size_t lineEndAt(std::string_view text, size_t pos) {
  if (pos < text.size() && text[pos] == '\n')
    return 1;
  if (pos + 1 < text.size() && text[pos] == '\r' && text[pos + 1] == '\n')
    return 2;
  return 0;
}

// cp must be a valid scalar; the one caller checks validScalar first, so n is 1 to 4.
void appendUtf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Value of the hexadecimal digits of `text` at [pos, pos+count), or -1.
long hexValue(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size())
    return -1;
  long v = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (!isHex(c))
      return -1;
    // c | 0x20 lowers an ASCII letter: 'B' (0x42) becomes 'b' (0x62), giving 11.
    int d = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * 16 + d;
  }
  return v;
}

bool validScalar(long cp) {
  // Excludes the surrogates D800 to DFFF, which are not scalar values and have no UTF-8 form.
  return cp >= 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Classes of single bytes, looked up once per byte in the scanning loops below.
enum ByteClass : uint8_t {
  // Bit flags, so one byte can belong to several classes.
  kBlank = 1,        // space or tab between tokens
  kNameByte = 2,     // an ASCII byte that may continue an identifier
  kQuotedStop = 4,   // ends a run of plain quoted-string text: " $ % \ CR LF, non-ASCII
  kHeredocStop = 8,  // ends a run of plain heredoc text: $ % LF, non-ASCII
  kNameStart = 16,   // an ASCII byte that may start an identifier
};

// Name bytes are ASCII letters, digits, '_' and '-'; a non-ASCII byte is neither, so the name
// loops stop at it and decode it separately.
constexpr std::array<uint8_t, 256> makeByteClasses() {
  std::array<uint8_t, 256> t{};
  t[' '] = t['\t'] = kBlank;
  for (int c = 'a'; c <= 'z'; ++c) {
    t[c] |= kNameByte;
    t[c - 'a' + 'A'] |= kNameByte;
  }
  for (int c = '0'; c <= '9'; ++c)
    t[c] |= kNameByte;
  t['_'] |= kNameByte;
  t['-'] |= kNameByte;
  // A start byte is any name byte except '-' and digits, so "a-b" is one name while "-a" is a
  // minus followed by a name.
  for (int c = 0; c < 256; ++c)
    if ((t[c] & kNameByte) != 0 && c != '-' && (c < '0' || c > '9'))
      t[c] |= kNameStart;
  for (unsigned char c : {'"', '$', '%', '\\', '\r', '\n'})
    t[c] |= kQuotedStop;
  for (unsigned char c : {'$', '%', '\n'})
    t[c] |= kHeredocStop;
  // Text with bytes beyond ASCII has its encoding checked.
  for (int c = 0x80; c < 256; ++c)
    t[c] |= kQuotedStop | kHeredocStop;
  return t;
}

// Built at compile time; indexed by the byte as unsigned char through hasClass.
constexpr std::array<uint8_t, 256> kByteClasses = makeByteClasses();

bool hasClass(char c, uint8_t cls) {
  return (kByteClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

// Bytes that are a whole token by themselves in every context outside strings; Eof marks the
// others.
constexpr std::array<TokenType, 256> makeOneByteTokens() {
  std::array<TokenType, 256> t{};
  t.fill(TokenType::Eof);
  t['\n'] = TokenType::Newline;
  t['['] = TokenType::OBrack;
  t[']'] = TokenType::CBrack;
  t['('] = TokenType::OParen;
  t[')'] = TokenType::CParen;
  t[','] = TokenType::Comma;
  t['?'] = TokenType::Question;
  t[':'] = TokenType::Colon;
  t['*'] = TokenType::Star;
  t['+'] = TokenType::Plus;
  t['-'] = TokenType::Minus;
  t['%'] = TokenType::Percent;
  return t;
}

constexpr std::array<TokenType, 256> kOneByteTokens = makeOneByteTokens();

}  // namespace

bool isIdentStart(char32_t c) {
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

bool isIdentContinue(char32_t c) {
  if (c < 0x80) [[likely]] {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }
  if (isIdentStart(c))
    return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

// The bottom Normal frame is never popped, because '}' pops only when more than one frame remains.
Lexer::Lexer(const Source& source) : source_(source), text_(source.text()) {
  stack_.push_back(Frame{Mode::Normal, {}, false});
}

// This count is separate from encodingProblems_, so a file full of bad bytes cannot crowd out
// other problems; past the cap, problems are dropped silently.
void Lexer::error(size_t begin, size_t end, std::string summary, std::string detail) {
  if (otherProblems_ >= kMaxLexicalDiagnostics)
    return;
  ++otherProblems_;
  Diagnostic d;
  d.summary = std::move(summary);
  d.detail = std::move(detail);
  d.subject = source_.range(begin, end);
  diagnostics_.push_back(std::move(d));
}

// Always consumes at least one byte and returns a token, so lexing goes on past the bad character.
Token Lexer::invalidChar(size_t begin) {
  base::Rune r = base::runeAt(text_, begin);
  if (r.code < 0) {
    // The whole run of bad bytes is one token; each byte is a problem of its own.
    pos_ = begin + 1;
    // A run of consecutive undecodable bytes becomes one BadUtf8 token, while checkEncoding
    // reports each bad byte in it, up to its cap.
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 0x80 &&
           base::runeAt(text_, pos_).code < 0)
      ++pos_;
    checkEncoding(begin, pos_);
    return make(TokenType::BadUtf8, begin);
  }
  // A decodable character is consumed whole, even when it takes several bytes.
  pos_ = begin + r.length;
  std::string detail;
  switch (r.code) {
    case ';':
      detail =
          "The semicolon is not used in this language: put each argument or block on a line of "
          "its own, and separate the items of a collection with commas.";
      break;
    case '\'':
      detail = "Single quotes do not delimit strings; use double quotes (\") instead.";
      break;
    case '&':
    case '|':
    case '^':
    case '~':
      detail =
          "Bitwise operators are not supported; the logical operators are \"&&\", \"||\" and "
          "\"!\".";
      break;
    // Reached only for a CR with no LF after it; CR LF is a Newline.
    case '\r':
      detail = "A carriage return must be followed by a line feed.";
      break;
    default:
      detail = "This character has no meaning in this language.";
  }
  error(begin, pos_, "Invalid character", std::move(detail));
  return make(TokenType::Invalid, begin);
}

// The tokens that make up most of a file (punctuation, plain names and integers, `=`) are
// told apart here with little work; everything else goes to otherToken().
Token Lexer::normalToken() {
  // The fast path for tokens that need no mode change or lookahead beyond one byte.
  const size_t n = text_.size();
  size_t p = pos_;
  while (p < n && hasClass(text_[p], kBlank))
    ++p;
  pos_ = p;
  // Two bytes must remain because c1 below is read without a bounds check; the last byte goes to
  // otherToken.
  if (p + 1 >= n)
    return otherToken();  // the last byte, or none: bounds need care
  const char c = text_[p];
  const TokenType one = kOneByteTokens[static_cast<unsigned char>(c)];
  // Only bytes in kOneByteTokens, none of which touches the mode stack.
  if (one != TokenType::Eof) {
    pos_ = p + 1;
    return Token{one, false, p, p + 1};
  }
  const char c1 = text_[p + 1];
  // "==" and "=>" are two-byte tokens left to otherToken.
  if (c == '=' && c1 != '=' && c1 != '>') {
    pos_ = p + 1;
    return Token{TokenType::Equal, false, p, p + 1};
  }
  if (hasClass(c, kNameStart)) {
    size_t q = p + 1;
    while (q < n && hasClass(text_[q], kNameByte))
      ++q;
    // pos_ is still p, so otherToken rescans the name from its start with decoding.
    if (q < n && static_cast<unsigned char>(text_[q]) >= 0x80)
      return otherToken();  // the name may go on in letters beyond ASCII
    pos_ = q;
    return Token{TokenType::Ident, false, p, q};
  }
  if (isDigit(c)) {
    size_t q = p + 1;
    while (q < n && isDigit(text_[q]))
      ++q;
    if (q < n && (text_[q] == '.' || text_[q] == 'e' || text_[q] == 'E'))
      return otherToken();  // maybe a fraction or an exponent
    pos_ = q;
    return Token{TokenType::NumberLit, false, p, q};
  }
  return otherToken();
}

// Skips blanks and block comments first. A block comment may span lines but yields no Newline
// token.
Token Lexer::otherToken() {
  const size_t n = text_.size();
  while (pos_ < n) {
    char c = text_[pos_];
    if (hasClass(c, kBlank)) {
      ++pos_;
      continue;
    }
    if (c == '/' && pos_ + 1 < n && text_[pos_ + 1] == '*') {
      size_t close = text_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) {
        error(pos_, pos_ + 2, "Unterminated comment",
              "There is no \"*/\" to close this comment before the end of the file.");
        pos_ = n;
        break;
      }
      pos_ = close + 2;
      continue;
    }
    break;
  }
  if (pos_ >= n)
    return Token{TokenType::Eof, false, n, n};
  const size_t begin = pos_;
  const char c = text_[pos_];
  auto one = [&](TokenType t) {
    pos_ = begin + 1;
    return make(t, begin);
  };
  auto two = [&](TokenType t) {
    pos_ = begin + 2;
    return make(t, begin);
  };
  // '\0' as a sentinel when no byte follows; it matches none of the comparisons below.
  const char c1 = pos_ + 1 < n ? text_[pos_ + 1] : '\0';
  switch (c) {
    case '\n':
      return one(TokenType::Newline);
    case '\r':
      if (c1 == '\n')
        return two(TokenType::Newline);
      return invalidChar(begin);
    case '#':
      goto lineComment;
    case '/':
      if (c1 == '/')
        goto lineComment;
      return one(TokenType::Slash);
    case '{':
      // Pushes a Brace frame so its '}' pops it; a '}' that pops an Interp frame instead ends an
      // interpolation and returns to the frame beneath.
      stack_.push_back(Frame{Mode::Brace, {}, false});
      return one(TokenType::OBrace);
    case '}':
      if (stack_.size() > 1) {
        Mode m = stack_.back().mode;
        stack_.pop_back();
        return one(m == Mode::Interp ? TokenType::TemplateSeqEnd : TokenType::CBrace);
      }
      // An unmatched '}' at the bottom level is still a CBrace; the lexer does not report it.
      return one(TokenType::CBrace);
    case '~':
      // "~}" closes an interpolation with a strip marker; anywhere else '~' is an invalid
      // character.
      if (c1 == '}' && stack_.back().mode == Mode::Interp) {
        stack_.pop_back();
        return two(TokenType::TemplateSeqEnd);
      }
      return invalidChar(begin);
    case '[':
      return one(TokenType::OBrack);
    case ']':
      return one(TokenType::CBrack);
    case '(':
      return one(TokenType::OParen);
    case ')':
      return one(TokenType::CParen);
    case ',':
      return one(TokenType::Comma);
    case '?':
      return one(TokenType::Question);
    case ':':
      return one(TokenType::Colon);
    case '*':
      return one(TokenType::Star);
    case '+':
      return one(TokenType::Plus);
    case '-':
      return one(TokenType::Minus);
    case '%':
      return one(TokenType::Percent);
    case '=':
      if (c1 == '=')
        return two(TokenType::EqualOp);
      if (c1 == '>')
        return two(TokenType::FatArrow);
      return one(TokenType::Equal);
    case '!':
      if (c1 == '=')
        return two(TokenType::NotEqual);
      return one(TokenType::Bang);
    case '<': {
      // A heredoc needs a marker name right after << or <<- and then a line end: "<<EOT\n" gives
      // marker "EOT", with pos_ past the LF and atLineStart true, so the next line may close it at
      // once. Otherwise "<<" lexes as '<' followed by '<'.
      if (c1 == '<') {
        // A heredoc introducer: << or <<-, a marker identifier and the end of the line.
        size_t p = begin + 2;
        if (p < n && text_[p] == '-')
          ++p;
        size_t markerBegin = p;
        base::Rune r = base::runeAt(text_, p);
        if (r.code >= 0 && isIdentStart(static_cast<char32_t>(r.code))) {
          p += r.length;
          while (true) {
            r = base::runeAt(text_, p);
            if (r.code < 0 || !isIdentContinue(static_cast<char32_t>(r.code)))
              break;
            p += r.length;
          }
          size_t eol = lineEndAt(text_, p);
          if (eol > 0) {
            std::string_view marker = text_.substr(markerBegin, p - markerBegin);
            pos_ = p + eol;
            stack_.push_back(Frame{Mode::Heredoc, marker, true});
            return make(TokenType::OHeredoc, begin);
          }
        }
      }
      if (c1 == '=')
        return two(TokenType::LessThanEq);
      return one(TokenType::LessThan);
    }
    case '>':
      if (c1 == '=')
        return two(TokenType::GreaterThanEq);
      return one(TokenType::GreaterThan);
    case '&':
      if (c1 == '&')
        return two(TokenType::And);
      return invalidChar(begin);
    case '|':
      if (c1 == '|')
        return two(TokenType::Or);
      return invalidChar(begin);
    case '.':
      // Three dots make an Ellipsis; ".." lexes as two Dots.
      if (c1 == '.' && pos_ + 2 < n && text_[pos_ + 2] == '.') {
        pos_ = begin + 3;
        return make(TokenType::Ellipsis, begin);
      }
      return one(TokenType::Dot);
    case '"':
      stack_.push_back(Frame{Mode::Quoted, {}, false});
      return one(TokenType::OQuote);
    default:
      break;
  }
  // end moves only past digits, so "1." yields "1", and "1e" or "1e+" stops before the e. Digits
  // and dots keep being absorbed, so "1.2.3" is one token.
  if (isDigit(c)) {
    // A number runs on over digits, dots and exponents (`e`, a sign, a digit) and never ends
    // in a dot; whether it makes sense is the parser's question.
    size_t p = begin + 1;
    size_t end = p;
    while (p < n) {
      if (isDigit(text_[p])) {
        end = ++p;
      } else if (text_[p] == '.') {
        ++p;
      } else if (text_[p] == 'e' || text_[p] == 'E') {
        size_t q = p + 1;
        if (q < n && (text_[q] == '+' || text_[q] == '-'))
          ++q;
        if (q >= n || !isDigit(text_[q]))
          break;
        end = p = q + 1;
      } else {
        break;
      }
    }
    pos_ = end;
    return make(TokenType::NumberLit, begin);
  }
  {
    // Non-ASCII letters may start and continue names; only those bytes are decoded.
    base::Rune r = base::runeAt(text_, begin);
    if (r.code >= 0 && isIdentStart(static_cast<char32_t>(r.code))) {
      size_t p = begin + r.length;
      while (true) {
        // ASCII names, nearly all of them, need no decoding.
        while (p < n && hasClass(text_[p], kNameByte))
          ++p;
        if (p >= n || static_cast<unsigned char>(text_[p]) < 0x80)
          break;
        r = base::runeAt(text_, p);
        if (r.code < 0 || !isIdentContinue(static_cast<char32_t>(r.code)))
          break;
        p += r.length;
      }
      pos_ = p;
      return make(TokenType::Ident, begin);
    }
  }
  return invalidChar(begin);

// The Newline token spans the comment and its LF; a comment at the file end without an LF still
// yields a Newline, then Eof.
lineComment : {
  // A line comment counts as the line end that finishes it.
  size_t nl = text_.find('\n', begin);
  pos_ = nl == std::string_view::npos ? n : nl + 1;
  return make(TokenType::Newline, begin);
}
}

Token Lexer::quotedToken() {
  const size_t n = text_.size();
  const size_t begin = pos_;
  // A string left open at a line end or the file end pops its frame and lexes normally, so the
  // line end becomes a Newline token.
  if (pos_ >= n || lineEndAt(text_, pos_) > 0) {
    // The string ends without its closing quote; the parser reports it.
    stack_.pop_back();
    return normalToken();
  }
  char c = text_[pos_];
  if (c == '"') {
    stack_.pop_back();
    pos_ = begin + 1;
    return make(TokenType::CQuote, begin);
  }
  // The opening token includes a following '~', the strip marker.
  if ((c == '$' || c == '%') && pos_ + 1 < n && text_[pos_ + 1] == '{') {
    pos_ = begin + 2;
    if (pos_ < n && text_[pos_] == '~')
      ++pos_;
    stack_.push_back(Frame{Mode::Interp, {}, false});
    return make(c == '$' ? TokenType::TemplateInterp : TokenType::TemplateControl, begin);
  }
  size_t p = begin;
  bool escapes = false;
  bool doubled = false;  // `$${` or `%%{`
  bool nonAscii = false;
  // Scans one literal run. A backslash takes the next character with it, so \" does not end the
  // string; doubled $${ and %%{ are skipped as three bytes so they open nothing. A lone CR stays
  // in the literal.
  while (p < n) {
    char ch = text_[p];
    if (!hasClass(ch, kQuotedStop)) {
      ++p;
      continue;
    }
    if (static_cast<unsigned char>(ch) >= 0x80) {
      nonAscii = true;
      ++p;
      continue;
    }
    if (ch == '"' || ch == '\n' || lineEndAt(text_, p) > 0)
      break;
    if (ch == '$' || ch == '%') {
      if (p + 2 < n && text_[p + 1] == ch && text_[p + 2] == '{') {
        doubled = true;
        p += 3;
        continue;
      }
      if (p + 1 < n && text_[p + 1] == '{')
        break;
    }
    if (ch == '\\') {
      escapes = true;
      ++p;
      if (p < n && lineEndAt(text_, p) == 0) {
        // An escaped non-ASCII character still needs its encoding checked.
        nonAscii = nonAscii || static_cast<unsigned char>(text_[p]) >= 0x80;
        p += base::runeAt(text_, p).length;
      }
      continue;
    }
    ++p;
  }
  pos_ = p;
  // Only runs with non-ASCII bytes are checked.
  if (nonAscii)
    checkEncoding(begin, p);
  Token t = make(TokenType::QuotedLit, begin);
  // Marks a literal whose value differs from its raw text.
  t.rewritten = escapes || doubled;
  return t;
}

// Each literal token covers at most one line, so the closing marker is tested at each line start.
Token Lexer::heredocToken() {
  const size_t n = text_.size();
  const size_t begin = pos_;
  Frame& frame = stack_.back();
  if (pos_ >= n) {
    stack_.pop_back();
    return normalToken();
  }
  // The marker may follow blanks and must end at a line end or the file end, so "  EOT" closes
  // while "EOTX" does not. The line end is left for the next token.
  if (frame.atLineStart) {
    size_t p = pos_;
    while (p < n && (text_[p] == ' ' || text_[p] == '\t'))
      ++p;
    if (startsWith(text_, p, frame.marker)) {
      size_t after = p + frame.marker.size();
      if (after == n || lineEndAt(text_, after) > 0) {
        stack_.pop_back();
        pos_ = after;
        return make(TokenType::CHeredoc, begin);
      }
    }
  }
  char c = text_[pos_];
  if ((c == '$' || c == '%') && pos_ + 1 < n && text_[pos_ + 1] == '{') {
    // Text after this interpolation on the same line must not be taken for the closing marker.
    frame.atLineStart = false;
    pos_ = begin + 2;
    if (pos_ < n && text_[pos_] == '~')
      ++pos_;
    stack_.push_back(Frame{Mode::Interp, {}, false});
    return make(c == '$' ? TokenType::TemplateInterp : TokenType::TemplateControl, begin);
  }
  size_t p = begin;
  bool lineEnded = false;
  bool doubled = false;  // `$${` or `%%{`
  bool nonAscii = false;
  while (p < n) {
    char ch = text_[p];
    if (!hasClass(ch, kHeredocStop)) {
      ++p;
      continue;
    }
    if (static_cast<unsigned char>(ch) >= 0x80) {
      nonAscii = true;
      ++p;
      continue;
    }
    if (ch == '\n') {
      ++p;
      lineEnded = true;
      break;
    }
    if (ch == '$' || ch == '%') {
      if (p + 2 < n && text_[p + 1] == ch && text_[p + 2] == '{') {
        doubled = true;
        p += 3;
        continue;
      }
      if (p + 1 < n && text_[p + 1] == '{')
        break;
    }
    ++p;
  }
  // True only when this run ended with its LF.
  frame.atLineStart = lineEnded;
  pos_ = p;
  if (nonAscii)
    checkEncoding(begin, p);
  Token t = make(TokenType::StringLit, begin);
  t.rewritten = doubled;
  return t;
}

// The vector ends with the Eof token. diagnostics may be null to discard lexical problems.
std::vector<Token> lexAll(const Source& source, Diagnostics* diagnostics) {
  Lexer lexer(source);
  std::vector<Token> tokens;
  while (true) {
    tokens.push_back(lexer.next());
    if (tokens.back().type == TokenType::Eof)
      break;
  }
  if (diagnostics != nullptr) {
    Diagnostics lexical = lexer.takeDiagnostics();
    diagnostics->insert(diagnostics->end(), lexical.begin(), lexical.end());
  }
  return tokens;
}

// A separate pass over a literal's span; unlike the lexer's own reports, these are not capped.
Diagnostics escapeProblems(const Source& source, Span literal) {
  std::string_view text = source.text();
  const size_t end = literal.end;
  Diagnostics out;
  auto report = [&](size_t from, size_t to, std::string detail) {
    Diagnostic d;
    d.summary = "Invalid escape sequence";
    d.detail = std::move(detail);
    d.subject = source.range(from, to);
    out.push_back(std::move(d));
  };
  for (size_t p = literal.begin; p < end; ++p) {
    if (text[p] != '\\')
      continue;
    size_t sel = p + 1;
    // The backslash is the last byte of the span.
    if (sel >= end)
      break;  // a backslash at the line end: the unterminated string is the problem
    char s = text[sel];
    switch (s) {
      case 'n':
      case 'r':
      case 't':
      case '"':
      case '\\':
        p = sel;
        continue;
      case 'u':
      case 'U': {
        size_t count = s == 'u' ? 4 : 8;
        long cp = sel + 1 + count <= end ? hexValue(text, sel + 1, count) : -1;
        if (cp >= 0) {
          // Well-formed but not a scalar, such as a surrogate: the whole sequence is reported.
          if (!validScalar(cp)) {
            report(p, sel + 1 + count,
                   "The escape sequence " + base::quote(text.substr(p, 2 + count)) +
                       " does not stand for a Unicode character.");
          }
          p = sel + count;
          continue;
        }
        break;
      }
      default:
        break;
    }
    size_t len = base::runeAt(text, sel).length;
    report(p, sel + len,
           "The symbol " + base::quote(text.substr(sel, len)) +
               " is not a valid escape sequence selector.");
    // Resumes after the selector; the loop's ++p adds the last step.
    p = sel + len - 1;
  }
  return out;
}

void Lexer::checkEncoding(size_t begin, size_t end) {
  // Each undecodable byte gets a one-byte diagnostic, up to the cap.
  size_t p = begin;
  while (p < end && encodingProblems_ < kMaxLexicalDiagnostics) {
    // Plain ASCII, the bulk of any text, is skipped eight bytes at a time.
    if (p + 8 <= end) {
      uint64_t word = 0;
      std::memcpy(&word, text_.data() + p, 8);
      // All eight high bits clear means eight ASCII bytes; memcpy avoids an unaligned load, and
      // byte order does not matter because every byte is masked alike.
      if ((word & 0x8080808080808080u) == 0) {
        p += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text_[p]) < 0x80) {
      ++p;
      continue;
    }
    base::Rune r = base::runeAt(text_, p);
    if (r.code < 0) {
      ++encodingProblems_;
      Diagnostic d;
      d.summary = "Invalid character encoding";
      d.detail =
          "All input files must be UTF-8 encoded. Ensure that UTF-8 encoding is selected in your "
          "editor.";
      d.subject = source_.range(p, p + 1);
      diagnostics_.push_back(std::move(d));
    }
    p += r.length;
  }
}

// $${ becomes ${ and %%{ becomes %{, escapes are resolved, and a bad escape keeps its backslash,
// with its selector copied on the next pass.
std::string unescapeQuoted(std::string_view raw) {
  // Most literal text has nothing to resolve: copy it whole.
  if (std::none_of(raw.begin(), raw.end(),
                   [](char c) { return c == '\\' || c == '$' || c == '%'; }))
    return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t p = 0; p < raw.size(); ++p) {
    char c = raw[p];
    if ((c == '$' || c == '%') && p + 2 < raw.size() && raw[p + 1] == c && raw[p + 2] == '{') {
      out += c;
      out += '{';
      p += 2;
      continue;
    }
    // A trailing lone backslash is copied as it is.
    if (c != '\\' || p + 1 >= raw.size()) {
      out += c;
      continue;
    }
    char s = raw[p + 1];
    switch (s) {
      case 'n':
        out += '\n';
        ++p;
        continue;
      case 'r':
        out += '\r';
        ++p;
        continue;
      case 't':
        out += '\t';
        ++p;
        continue;
      case '"':
      case '\\':
        out += s;
        ++p;
        continue;
      case 'u':
      case 'U': {
        size_t count = s == 'u' ? 4 : 8;
        // hexValue checks bounds against raw, so a short sequence at the end fails instead of
        // overreading.
        long cp = hexValue(raw, p + 2, count);
        if (cp >= 0 && validScalar(cp)) {
          appendUtf8(out, static_cast<char32_t>(cp));
          p += 1 + count;
          continue;
        }
        break;
      }
      default:
        break;
    }
    out += c;  // a bad escape stays as written; it has been reported
  }
  return out;
}

// Backslashes mean nothing in a heredoc; only doubled markers collapse, so "$${HOME}" becomes
// "${HOME}".
std::string unescapeHeredoc(std::string_view raw) {
  if (std::none_of(raw.begin(), raw.end(), [](char c) { return c == '$' || c == '%'; }))
    return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t p = 0; p < raw.size(); ++p) {
    char c = raw[p];
    out += c;
    if ((c == '$' || c == '%') && p + 2 < raw.size() && raw[p + 1] == c && raw[p + 2] == '{') {
      out += '{';
      p += 2;
    }
  }
  return out;
}

}  // namespace hcl
