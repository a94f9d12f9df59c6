#include "ssh/capture.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace ssh {

namespace {

constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = 8 * 1024 * 1024;

// Chunks are mapped directly so that freeing one gives its pages back at once; heap memory
// freed below the top of the heap would stay in the process.
char* mapChunk(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Called from inside libssh's callbacks, where nothing may be thrown: out of memory ends
  // the process as a failed allocation would.
  if (p == MAP_FAILED)
    std::terminate();
  return static_cast<char*>(p);
}

}  // namespace

Capture::~Capture() {
  for (const Chunk& c : chunks_)
    munmap(c.data, c.capacity);
}

void Capture::append(const char* data, size_t len) {
  size_ += len;
  while (len > 0) {
    if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
      size_t next =
          chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kLargestChunk);
      chunks_.push_back(Chunk{mapChunk(next), next, 0});
    }
    Chunk& c = chunks_.back();
    size_t n = std::min(len, c.capacity - c.used);
    std::memcpy(c.data + c.used, data, n);
    c.used += n;
    data += n;
    len -= n;
  }
}

std::string Capture::take() {
  std::string out;
  out.reserve(size_);
  for (Chunk& c : chunks_) {
    out.append(c.data, c.used);
    munmap(c.data, c.capacity);
  }
  chunks_.clear();
  size_ = 0;
  return out;
}

}  // namespace ssh
