// SPDX-License-Identifier: Apache-2.0
#include <sys/resource.h>
#include <unistd.h>

#include "base/memory.hpp"

namespace base {
namespace {

// A soft limit that is infinite, or that getrlimit cannot read, becomes 0, which MemoryLimits
// takes as no bound.
uint64_t limitOf(int resource) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 0;
  return limit.rlim_cur;
}

}  // namespace

MemoryLimits memoryLimits() {
  MemoryLimits limits;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot say, and physical then stays 0.
  if (pages > 0 && pageSize > 0)
    limits.physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  limits.addressSpace = limitOf(RLIMIT_AS);
  limits.data = limitOf(RLIMIT_DATA);
  return limits;
}

}  // namespace base
