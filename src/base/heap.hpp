#pragma once

#include <cstddef>

namespace base {

/// Readies the heap for about `bytes` of allocations that are about to be made and kept (a file
/// read and loaded into records), so that they cost a page fault per 2 MiB rather than one per
/// 4 KiB: the heap grows at once with room to spare, the room is advised for huge pages, and the
/// allocations that follow start on a 2 MiB boundary. Blocks of up to `bytes` then come from the
/// heap rather than from mappings of their own, and freed memory stays with the process until it
/// exits. Call it once, from the main thread. Does nothing below 1 MiB or with an allocator other
/// than glibc's; only ever a hint: allocation works the same whatever it does.
void reserveHeap(size_t bytes);

/// Asks the kernel to back the pages of [begin, begin + size) with 2 MiB pages where it can
/// and, unless `populate` is false, to make them resident now in one call: for a buffer about
/// to be filled whole, which would otherwise take a page fault per 4 KiB. Only ever a hint.
void prefault(void* begin, size_t size, bool populate = true);

}  // namespace base
