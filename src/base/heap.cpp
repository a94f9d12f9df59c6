#include "base/heap.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace base {

#if defined(__GLIBC__)
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
// Below this, preparing is not worth a system call.
constexpr size_t kSmallest = size_t{1} << 20;
// From this size on, rounding the load's memory up to whole 2 MiB pages costs little.
constexpr size_t kHugePagesFrom = size_t{16} << 20;
// Requests of this size are served from the top of glibc's heap (they are under its mmap
// threshold), so enough of them must grow the heap.
constexpr size_t kPiece = size_t{64} << 10;
constexpr int kMaxPieces = 64;

// mallopt takes an int.
int clampedToInt(size_t value) {
  return static_cast<int>(std::min<size_t>(value, std::numeric_limits<int>::max()));
}

}  // namespace

// glibc's main heap grows with sbrk, by the request plus M_TOP_PAD. With the pad set to the
// room wanted, a few pieces that no longer fit in the heap's top make it grow by that much in one
// step; freed again, they merge back into the top (M_TRIM_THRESHOLD keeps glibc from handing the
// memory straight back). The new range is untouched, so it can still be advised for huge pages,
// or made resident in one call instead of a fault per page.
void reserveHeap(size_t bytes) {
  if (bytes < kSmallest)
    return;
  const size_t room = bytes * 2 + kHugePage;  // untouched room costs nothing
  const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  if (mallopt(M_TRIM_THRESHOLD, clampedToInt(room * 2)) == 0 ||
      mallopt(M_TOP_PAD, clampedToInt(room)) == 0)
    return;
  void* pieces[kMaxPieces];
  int count = 0;
  while (count < kMaxPieces && reinterpret_cast<uintptr_t>(sbrk(0)) == before) {
    pieces[count] = malloc(kPiece);
    if (!pieces[count])
      break;
    ++count;
  }
  const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  while (count > 0)
    free(pieces[--count]);
  mallopt(M_TOP_PAD, 128 << 10);  // glibc's default: later growth goes back to small steps
  if (bytes >= kHugePagesFrom) {
    const uintptr_t first = (before + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = after & ~(kHugePage - 1);
    if (last > first)
      madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    return;
  }
#ifdef MADV_POPULATE_WRITE
  const uintptr_t first = (before + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = std::min(after, before + bytes) & ~(kPage - 1);
  if (last > first)
    madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}
#else
void reserveHeap(size_t) {}
#endif

void prefault(void* begin, size_t size, bool populate) {
  constexpr uintptr_t kPageSize = 4096;
  const auto first = (reinterpret_cast<uintptr_t>(begin) + kPageSize - 1) & ~(kPageSize - 1);
  const auto last = (reinterpret_cast<uintptr_t>(begin) + size) & ~(kPageSize - 1);
  if (last <= first)
    return;
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  if (populate)
    madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}

}  // namespace base
