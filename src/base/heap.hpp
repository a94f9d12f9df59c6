#pragma once

#include <cstddef>

namespace base {

/// Readies the heap for about `bytes` of small allocations that are about to be made and kept
/// (a large file being loaded into records): the heap grows by that much at once and the kernel
/// is asked to back the new part with huge pages, so filling it takes one page fault per 2 MiB
/// instead of one per 4 KiB. Freed memory then stays with the process until it exits.
/// Call it from the main thread. Does nothing below a few MiB or with an allocator other than
/// glibc's; only ever a hint: allocation works the same whatever it does.
void reserveHeap(size_t bytes);

}  // namespace base
