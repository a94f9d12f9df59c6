// SPDX-License-Identifier: Apache-2.0
#include "base/secret.hpp"

#include <utility>

namespace base {

Secret::Secret(size_t capacity) {
  text_.reserve(capacity);
}

Secret::Secret(std::string_view text) {
  text_.reserve(text.size());
  text_.assign(text);
}

// A moved std::string may leave its bytes in the source's inline buffer; swapping and wiping
// leaves none behind.
Secret::Secret(Secret&& other) noexcept {
  text_.swap(other.text_);
  other.wipe();
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_.swap(other.text_);
    other.wipe();
  }
  return *this;
}

Secret::~Secret() {
  wipe();
}

bool Secret::append(char c) {
  if (text_.size() == text_.capacity())
    return false;
  text_.push_back(c);
  return true;
}

void Secret::wipe() {
  wipeBytes(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace base
