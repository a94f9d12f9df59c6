// SPDX-License-Identifier: Apache-2.0
#include "hcl/token_stream.hpp"

#include <algorithm>
#include <utility>

namespace hcl {

namespace {
// Tokens lexed at a time.
constexpr size_t kLexAhead = 16;
}  // namespace

TokenStream::TokenStream(const Source& source)
    : lexer_(source), ring_(2 * kLexAhead), mask_(ring_.size() - 1) {}

// Lexes until more than `i` tokens are buffered, and a few more unless the input ended.
void TokenStream::fill(size_t i) {
  size_t want = std::max(i + 1, kLexAhead);
  while (count_ < want) {
    if (count_ > mask_)  // full: mask_ is the ring's size less one
      grow();
    Token& t = ring_[(head_ + count_) & mask_];
    t = lexer_.next();
    ++count_;
    if (t.type == TokenType::Eof && count_ > i)
      break;
  }
}

void TokenStream::grow() {
  std::vector<Token> bigger(ring_.size() * 2);
  for (size_t k = 0; k < count_; ++k)
    bigger[k] = ring_[(head_ + k) & mask_];
  ring_ = std::move(bigger);
  head_ = 0;
  mask_ = ring_.size() - 1;
}

Token TokenStream::peekAt(size_t k) {
  if (!skipNewlines_)
    return at(k);
  for (size_t i = 0;; ++i) {
    const Token& t = at(i);
    if (t.type == TokenType::Newline)
      continue;
    if (k == 0)
      return t;
    --k;
  }
}

}  // namespace hcl
