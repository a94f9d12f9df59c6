// SPDX-License-Identifier: Apache-2.0
#pragma once

// Bump allocation for syntax-tree nodes. A tree is built node by node and dropped as a whole, so
// its nodes are carved out of a few large chunks and released together, never one by one.

#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace hcl {

/// Memory handed out in order from large chunks and released all at once. Objects placed in it
/// are never destroyed one by one, so only trivially destructible types may live there.
class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  /// `bytes` of memory aligned to `align` (a power of two no larger than a max_align_t), valid
  /// until the arena's end.
  void* allocate(size_t bytes, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + bytes > capacity_) [[unlikely]]
      return allocateSlow(bytes);
    used_ = at + bytes;
    return data_ + at;
  }

  /// A value-initialised T placed in the arena.
  template <class T>
  T* make() {
    static_assert(std::is_trivially_destructible_v<T>, "arena objects are never destroyed");
    return new (allocate(sizeof(T), alignof(T))) T();
  }

  /// A copy of `text` that lives as long as the arena.
  std::string_view copy(std::string_view text) {
    if (text.empty())
      return {};
    char* out = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(out, text.data(), text.size());
    return {out, text.size()};
  }

  /// A copy of `items` that lives as long as the arena.
  template <class T>
  std::span<T> copy(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    if (items.empty())
      return {};
    T* out = static_cast<T*>(allocate(items.size_bytes(), alignof(T)));
    std::memcpy(static_cast<void*>(out), items.data(), items.size_bytes());
    return {out, items.size()};
  }

 private:
  struct Chunk {
    Chunk* next;
    size_t size;  // usable bytes after the header
  };
  static constexpr size_t kFirstChunk = 4096;
  static constexpr size_t kLargestChunk = size_t{1} << 20;

  void* allocateSlow(size_t bytes);

  Chunk* chunks_ = nullptr;  // newest first
  char* data_ = nullptr;     // usable bytes of the newest chunk
  size_t used_ = 0;
  size_t capacity_ = 0;
};

}  // namespace hcl
