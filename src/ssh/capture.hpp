#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ssh {

/// An append-only byte buffer for command output that never copies what it holds while it
/// grows: data goes into chunks that are freed one by one as take() joins them, so the peak is
/// the output's size plus one chunk. Running out of memory is a state, not a crash.
class Capture {
 public:
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();

  /// Appends `len` bytes; throws nothing, so it may run inside a C library's callback. When
  /// memory runs out it frees what it held and drops every later byte.
  void append(const char* data, size_t len) noexcept;
  /// Bytes held.
  size_t size() const { return size_; }
  /// True once an append ran out of memory.
  bool exhausted() const { return exhausted_; }
  /// `head` followed by everything appended, in order, in one string built in a single pass;
  /// leaves the buffer empty. Fails when memory ran out, during an append or now.
  base::Result<std::string> take(std::string_view head = {});

 private:
  struct Chunk {
    char* data;
    size_t capacity;
    size_t used;
  };
  bool grow() noexcept;     // adds an empty chunk; false when there is no memory for it
  void giveUp() noexcept;   // frees everything held and drops every later byte
  void release() noexcept;  // frees the chunks
  base::Error outOfMemory() const;

  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  size_t dropped_ = 0;  // after giving up: bytes appended in all
  bool exhausted_ = false;
};

}  // namespace ssh
