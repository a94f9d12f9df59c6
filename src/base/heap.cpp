#include "base/heap.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace base {

#if defined(__GLIBC__)
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this, a load is over before huge pages would pay for themselves, and a few MiB of
// rounding would be a large share of its memory.
constexpr size_t kSmallest = size_t{4} << 20;
// Requests of this size are served from the top of glibc's heap (they are under its mmap
// threshold), so enough of them must grow the heap.
constexpr size_t kPiece = size_t{64} << 10;
constexpr int kMaxPieces = 64;

// mallopt takes an int.
int clampedToInt(size_t value) {
  return static_cast<int>(std::min<size_t>(value, std::numeric_limits<int>::max()));
}

}  // namespace

// glibc's main heap grows with sbrk, by the request plus M_TOP_PAD. With the pad set to
// `bytes` and a huge page more (the new range starts mid-page), a few pieces that no longer fit in
// the heap's top make it grow by that much in one step; freed again, they merge back into the top
// (M_TRIM_THRESHOLD keeps glibc from handing the memory straight back). The new range is untouched,
// so advising it now makes the kernel fault it in 2 MiB at a time as later allocations reach it.
void reserveHeap(size_t bytes) {
  if (bytes < kSmallest)
    return;
  const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  if (mallopt(M_TRIM_THRESHOLD, clampedToInt(bytes * 2)) == 0 ||
      mallopt(M_TOP_PAD, clampedToInt(bytes + kHugePage)) == 0)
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
  const uintptr_t first = (before + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = after & ~(kHugePage - 1);
  if (last > first)
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
#else
void reserveHeap(size_t) {}
#endif

}  // namespace base
