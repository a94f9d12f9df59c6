#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ssh {

/// An append-only byte buffer for command output that never copies what it holds while it
/// grows: data goes into chunks that are returned to the system one by one as take() joins
/// them, so the peak is the output's size plus one chunk.
class Capture {
 public:
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();

  /// Appends `len` bytes.
  void append(const char* data, size_t len);
  /// Bytes held.
  size_t size() const { return size_; }
  /// Everything appended, in order; leaves the buffer empty.
  std::string take();

 private:
  struct Chunk {
    char* data;
    size_t capacity;
    size_t used;
  };
  std::vector<Chunk> chunks_;
  size_t size_ = 0;
};

}  // namespace ssh
