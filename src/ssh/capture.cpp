#include "ssh/capture.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace ssh {

namespace {

constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = 8 * 1024 * 1024;
constexpr size_t kHugePage = 2 * 1024 * 1024;

// Large buffers are filled at once and whole, so fault their pages in with few large pages
// up front rather than one small page at a time while copying; page faults dominated the
// cost of capturing large output. Kernels without these hints just ignore them.
void prefault(void* begin, size_t size, bool populate = true) {
  auto first = (reinterpret_cast<uintptr_t>(begin) + 4095) & ~(uintptr_t{4095});
  auto last = (reinterpret_cast<uintptr_t>(begin) + size) & ~(uintptr_t{4095});
  if (last <= first)
    return;
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  if (populate)
    madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}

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
    prefault(out.data(), size_, false);
  for (Chunk& c : chunks_) {
    if (c.used >= kHugePage)
      prefault(out.data() + out.size(), c.used);
    out.append(c.data, c.used);
    releaseChunk(c.data, c.capacity);
  }
  chunks_.clear();
  size_ = 0;
  return out;
}

}  // namespace ssh
