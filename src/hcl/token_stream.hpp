// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <vector>

#include "hcl/lexer.hpp"
#include "hcl/source.hpp"
#include "hcl/token.hpp"

namespace hcl {

/// The parser's view of the tokens of one source: any number of tokens of lookahead, with line
/// ends skipped inside brackets and kept where they end an item.
class TokenStream {
 public:
  /// `source` must outlive the stream.
  explicit TokenStream(const Source& source);

  /// The next token, skipping line ends where they do not matter.
  Token peek() {
    const Token& t = at(0);
    return t.type != TokenType::Newline || !skipNewlines_ ? t : peekAt(0);
  }
  /// The k-th token ahead, skipping line ends where they do not matter.
  Token peekAt(size_t k);
  /// Reads the next token, skipping line ends where they do not matter.
  Token next() {
    Token t = nextRaw();
    while (skipNewlines_ && t.type == TokenType::Newline)
      t = nextRaw();
    return t;
  }
  /// The i-th token ahead, line ends included.
  Token peekRaw(size_t i = 0) { return at(i); }
  /// Reads the next token, line end or not.
  Token nextRaw() {
    Token t = at(0);
    if (t.type != TokenType::Eof) {
      head_ = (head_ + 1) & mask_;
      --count_;
    }
    lastEnd_ = t.end;
    return t;
  }
  /// The end of the last token read.
  size_t lastEnd() const { return lastEnd_; }

  /// The lexer behind the stream, for its diagnostics.
  Lexer& lexer() { return lexer_; }
  const Lexer& lexer() const { return lexer_; }

  /// Sets whether line ends matter for as long as it lives, then restores the setting.
  class NewlineScope {
   public:
    NewlineScope(TokenStream& tokens, bool matter)
        : tokens_(tokens), before_(tokens.skipNewlines_) {
      tokens_.skipNewlines_ = !matter;
    }
    ~NewlineScope() { tokens_.skipNewlines_ = before_; }
    NewlineScope(const NewlineScope&) = delete;
    NewlineScope& operator=(const NewlineScope&) = delete;

   private:
    TokenStream& tokens_;
    bool before_;
  };

 private:
  Token& at(size_t i) {
    if (i >= count_)
      fill(i);
    return ring_[(head_ + i) & mask_];
  }
  void fill(size_t i);
  void grow();

  Lexer lexer_;
  // Lookahead: a ring of a power-of-two size, grown when a long run of line ends needs it.
  std::vector<Token> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t mask_ = 0;
  bool skipNewlines_ = false;
  size_t lastEnd_ = 0;
};

}  // namespace hcl
