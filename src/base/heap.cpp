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

constexpr size_t kHugePage = size_t{2} << 20;
// Below this, preparing is not worth a system call.
constexpr size_t kSmallest = size_t{1} << 20;
// Requests of this size are served from the top of glibc's heap (they are under its mmap
// threshold), so enough of them must grow the heap.
constexpr size_t kPiece = size_t{64} << 10;
constexpr int kMaxPieces = 64;
// The largest mmap threshold glibc accepts on 64-bit systems.
constexpr size_t kMaxMmapThreshold = size_t{32} << 20;

// The block that fills the heap up to its first 2 MiB boundary: kept for good, and reachable.
// Volatile, since an allocation that nothing reads may otherwise be optimised away.
void* volatile leadInBlock = nullptr;

// mallopt takes an int.
int clampedToInt(size_t value) {
  return static_cast<int>(std::min<size_t>(value, std::numeric_limits<int>::max()));
}

// Grows glibc's heap by about `room` at once: with M_TOP_PAD set to the room wanted, a few pieces
// that no longer fit in the heap's top make it grow by that much in one step; freed again, they
// merge back into the top (M_TRIM_THRESHOLD keeps glibc from handing the memory straight back).
// Returns the address the first piece had, where the free top now begins, or 0 if the heap did
// not grow.
uintptr_t growHeap(size_t room) {
  const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  if (mallopt(M_TRIM_THRESHOLD, clampedToInt(room * 2)) == 0 ||
      mallopt(M_TOP_PAD, clampedToInt(room)) == 0)
    return 0;
  void* pieces[kMaxPieces];
  int count = 0;
  while (count < kMaxPieces && reinterpret_cast<uintptr_t>(sbrk(0)) == before) {
    pieces[count] = malloc(kPiece);
    if (!pieces[count])
      break;
    ++count;
  }
  mallopt(M_TOP_PAD, 128 << 10);  // glibc's default: later growth goes back to small steps
  const bool grew = reinterpret_cast<uintptr_t>(sbrk(0)) != before;
  const auto top = count > 0 ? reinterpret_cast<uintptr_t>(pieces[0]) : 0;
  while (count > 0)
    free(pieces[--count]);
  return grew ? top : 0;
}

}  // namespace

// The room from the first 2 MiB boundary on is advised for huge pages. What lies below that
// boundary can only have 4 KiB pages, so it is taken by one block that is never written (nor
// resident beyond its first page): the load's own allocations then start on the boundary.
void reserveHeap(size_t bytes) {
  if (bytes < kSmallest)
    return;
  // The blocks of the load (the file text is one) come from this room, not from mappings of
  // their own; the filler below needs up to 2 MiB too.
  mallopt(M_MMAP_THRESHOLD, clampedToInt(std::min(bytes + kHugePage, kMaxMmapThreshold)));
  const uintptr_t top = growHeap(bytes + 2 * kHugePage);
  if (top == 0)
    return;
  const auto end = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t first = (top + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = end & ~(kHugePage - 1);
  if (last <= first)
    return;
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  // A glibc block's header takes 16 bytes before it and its size is a multiple of 16, so a
  // request of the distance less 8 ends this block where the next one's header begins.
  constexpr size_t kHeader = 16;
  if (first - top > kHeader)
    leadInBlock = malloc(first - top - kHeader / 2);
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
