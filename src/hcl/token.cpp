// SPDX-License-Identifier: Apache-2.0
#include "hcl/token.hpp"

namespace hcl {

// Returns a lowercase phrase for each token kind so a message can read, for example, "expected
// closing brace". Each case returns a string literal, so the view stays valid for the whole
// program.
std::string_view tokenTypeName(TokenType type) {
  switch (type) {
    case TokenType::OBrace:
      return "opening brace";
    case TokenType::CBrace:
      return "closing brace";
    case TokenType::OBrack:
      return "opening bracket";
    case TokenType::CBrack:
      return "closing bracket";
    case TokenType::OParen:
      return "opening parenthesis";
    case TokenType::CParen:
      return "closing parenthesis";
    case TokenType::OQuote:
      return "opening quote";
    case TokenType::CQuote:
      return "closing quote";
    case TokenType::OHeredoc:
      return "heredoc introducer";
    case TokenType::CHeredoc:
      return "heredoc end marker";
    case TokenType::Star:
      return "star";
    case TokenType::Slash:
      return "slash";
    case TokenType::Plus:
      return "plus sign";
    case TokenType::Minus:
      return "minus sign";
    case TokenType::Percent:
      return "percent sign";
    case TokenType::Equal:
      return "equals sign";
    case TokenType::EqualOp:
      return "equality operator";
    case TokenType::NotEqual:
      return "inequality operator";
    case TokenType::LessThan:
      return "less-than operator";
    case TokenType::LessThanEq:
      return "less-than-or-equal operator";
    case TokenType::GreaterThan:
      return "greater-than operator";
    case TokenType::GreaterThanEq:
      return "greater-than-or-equal operator";
    case TokenType::And:
      return "and operator";
    case TokenType::Or:
      return "or operator";
    case TokenType::Bang:
      return "exclamation mark";
    case TokenType::Dot:
      return "dot";
    case TokenType::Comma:
      return "comma";
    case TokenType::Ellipsis:
      return "ellipsis";
    case TokenType::FatArrow:
      return "fat arrow";
    case TokenType::Question:
      return "question mark";
    case TokenType::Colon:
      return "colon";
    case TokenType::TemplateInterp:
      return "interpolation start";
    case TokenType::TemplateControl:
      return "directive start";
    // TemplateSeqEnd gets its own name, distinct from the closing brace, because it is the "}" or
    // "~}" that ends an interpolation or directive rather than a block or object.
    case TokenType::TemplateSeqEnd:
      return "end of template sequence";
    case TokenType::QuotedLit:
      return "string text";
    // StringLit is the text of a heredoc, one line at most, while QuotedLit is text between
    // quotes, hence the two different names.
    case TokenType::StringLit:
      return "heredoc text";
    case TokenType::NumberLit:
      return "number";
    case TokenType::Ident:
      return "identifier";
    case TokenType::Newline:
      return "newline";
    // Invalid names a character the language does not use; BadUtf8 names bytes that do not decode
    // as UTF-8 at all.
    case TokenType::Invalid:
      return "invalid character";
    case TokenType::BadUtf8:
      return "invalid byte sequence";
    case TokenType::Eof:
      return "end of file";
  }
  // Every enumerator returns above, so this is reached only by a TokenType holding a value outside
  // its named members, such as one cast from an integer.
  return "token";
}

}  // namespace hcl
