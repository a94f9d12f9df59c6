// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hcl/diagnostic.hpp"
#include "hcl/source.hpp"
#include "hcl/token.hpp"

namespace hcl {

/// Lexical problems kept per kind (bad encoding, any other); enough to show the first ones
/// without letting a file of garbage turn into a flood of reports.
inline constexpr size_t kMaxLexicalDiagnostics = 100;

/// Splits native-syntax text into tokens one at a time, template and heredoc contents
/// included. Inline comments and blanks are skipped; line comments come out as Newline.
/// Lexical problems (bad characters, bytes that are not UTF-8 outside comments, an unclosed
/// comment) are collected in file order, never thrown.
class Lexer {
 public:
  /// `source` must outlive the lexer; its text is what gets split.
  explicit Lexer(const Source& source);

  /// The next token; Eof forever once the text is used up.
  Token next() {
    switch (stack_.back().mode) {
      case Mode::Quoted:
        return quotedToken();
      case Mode::Heredoc:
        return heredocToken();
      default:
        return normalToken();
    }
  }
  /// Lexical diagnostics found so far, in file order (at most kMaxLexicalDiagnostics per kind).
  const Diagnostics& diagnostics() const { return diagnostics_; }
  /// Hands over the diagnostics found so far.
  Diagnostics takeDiagnostics() { return std::move(diagnostics_); }

 private:
  enum class Mode { Normal, Brace, Interp, Quoted, Heredoc };
  struct Frame {
    Mode mode;
    std::string_view marker;  // heredoc closing marker
    bool atLineStart = false;
  };

  Token normalToken();
  Token otherToken();
  Token quotedToken();
  Token heredocToken();
  Token make(TokenType type, size_t begin) const { return Token{type, false, begin, pos_}; }
  Token invalidChar(size_t begin);
  void checkEncoding(size_t begin, size_t end);
  void error(size_t begin, size_t end, std::string summary, std::string detail);

  const Source& source_;
  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  Diagnostics diagnostics_;
  size_t encodingProblems_ = 0;
  size_t otherProblems_ = 0;
};

/// Every token of `source` up to and including Eof, with the lexical diagnostics.
std::vector<Token> lexAll(const Source& source, Diagnostics* diagnostics);

/// A problem for each invalid escape sequence in the quoted-template literal text at `literal`
/// of `source`, in order.
Diagnostics escapeProblems(const Source& source, Span literal);

/// The text of a quoted-template literal with escapes and `$${`/`%%{` resolved. Problems are
/// not reported here (see escapeProblems()); a bad escape is kept as written.
std::string unescapeQuoted(std::string_view raw);

/// Heredoc literal text with `$${` and `%%{` resolved.
std::string unescapeHeredoc(std::string_view raw);

/// True for an identifier's first character (letters and `_`).
bool isIdentStart(char32_t c);
/// True for an identifier's following characters (letters, digits, marks, `_`, `-`).
bool isIdentContinue(char32_t c);

}  // namespace hcl
