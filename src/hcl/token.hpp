// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hcl/source.hpp"

namespace hcl {

enum class TokenType : std::uint8_t {
  OBrace,           // {
  CBrace,           // }
  OBrack,           // [
  CBrack,           // ]
  OParen,           // (
  CParen,           // )
  OQuote,           // " opening a quoted template
  CQuote,           // " closing it
  OHeredoc,         // <<EOT or <<-EOT with its line end
  CHeredoc,         // the closing marker, with the blanks before it
  Star,             // *
  Slash,            // /
  Plus,             // +
  Minus,            // -
  Percent,          // %
  Equal,            // =
  EqualOp,          // ==
  NotEqual,         // !=
  LessThan,         // <
  LessThanEq,       // <=
  GreaterThan,      // >
  GreaterThanEq,    // >=
  And,              // &&
  Or,               // ||
  Bang,             // !
  Dot,              // .
  Comma,            // ,
  Ellipsis,         // ...
  FatArrow,         // =>
  Question,         // ?
  Colon,            // :
  TemplateInterp,   // ${ or ${~
  TemplateControl,  // %{ or %{~
  TemplateSeqEnd,   // } or ~} closing an interpolation or directive
  QuotedLit,        // literal text of a quoted template, escapes unresolved
  StringLit,        // literal text of a heredoc, at most one line (with its line end)
  NumberLit,        // 12, 1.5, 1e3
  Ident,            // an identifier (also keywords such as true, for, if)
  Newline,          // LF, CR LF, or a line comment with its line end
  Invalid,          // a character the language does not use
  BadUtf8,          // bytes that are not UTF-8
  Eof,              // end of input
};

/// A token: its kind and the bytes [begin, end) of the source it covers.
struct Token {
  TokenType type = TokenType::Eof;
  /// QuotedLit, StringLit: the text holds an escape, `$${` or `%%{`, so its value differs from
  /// the bytes as written. Always false for other tokens.
  bool rewritten = false;
  size_t begin = 0;
  size_t end = 0;

  Span span() const { return Span{begin, end}; }
  /// The bytes of the token within `text`.
  std::string_view text(std::string_view source) const { return source.substr(begin, end - begin); }
};

/// A short human name for a token type, e.g. "closing brace", for messages.
std::string_view tokenTypeName(TokenType type);

}  // namespace hcl
