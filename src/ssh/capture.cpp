#include "ssh/capture.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/heap.hpp"

namespace ssh {

namespace {

constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = 8 * 1024 * 1024;
constexpr size_t kHugePage = 2 * 1024 * 1024;

// Large chunks are mapped directly so that freeing one gives its pages back at once; heap
// memory freed below the top of the heap would stay in the process. Small ones come from the
// heap: most commands print little, and mapping and unmapping a page range for each of them
// costs page faults and, with many worker threads, a TLB flush on every core.
constexpr size_t kMappedChunk = 256 * 1024;

char* allocateChunk(size_t size) {
  void* p = size < kMappedChunk
                ? std::malloc(size)
                : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Called from inside libssh's callbacks, where nothing may be thrown: out of memory ends
  // the process as a failed allocation would.
  if (p == nullptr || p == MAP_FAILED)
    std::terminate();
  return static_cast<char*>(p);
}

void releaseChunk(char* data, size_t size) {
  if (size < kMappedChunk)
    std::free(data);
  else
    munmap(data, size);
}

}  // namespace

Capture::~Capture() {
  for (const Chunk& c : chunks_)
    releaseChunk(c.data, c.capacity);
}

void Capture::append(const char* data, size_t len) {
  size_ += len;
  while (len > 0) {
    if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
      size_t next =
          chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kLargestChunk);
      chunks_.push_back(Chunk{allocateChunk(next), next, 0});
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
  // The destination is faulted in chunk by chunk, as each source chunk is released, so the
  // peak stays at the output's size plus one chunk.
  if (size_ >= kHugePage)
    base::prefault(out.data(), size_, false);
  for (Chunk& c : chunks_) {
    if (c.used >= kHugePage)
      base::prefault(out.data() + out.size(), c.used);
    out.append(c.data, c.used);
    releaseChunk(c.data, c.capacity);
  }
  chunks_.clear();
  size_ = 0;
  return out;
}

}  // namespace ssh
