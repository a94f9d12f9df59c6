// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

/// Overwrites `size` bytes at `data` with zeros, in a way the compiler may not leave out.
void wipeBytes(void* data, size_t size);

/// Text that must not outlive its use, such as a passphrase or a decrypted private key: its
/// bytes are overwritten when it goes. It is moved, never copied, and it never grows past the
/// room it was made with, so no reallocation leaves a copy behind.
class Secret {
 public:
  Secret() = default;
  /// Empty, with room for `capacity` bytes.
  explicit Secret(size_t capacity);
  /// A copy of `text`; wiping the original is the caller's business.
  explicit Secret(std::string_view text);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  /// Adds `c` at the end; false, leaving the text as it is, when there is no room.
  bool append(char c);
  std::string_view view() const { return text_; }
  /// The text with a NUL after it, for C interfaces.
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }

 private:
  void wipe();

  std::string text_;
};

}  // namespace base
