// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include "base/memory.hpp"

namespace base {

// Windows has no per-process limits of the POSIX kind; the machine's memory is the bound.
MemoryLimits memoryLimits() {
  MemoryLimits limits;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (::GlobalMemoryStatusEx(&status))
    limits.physical = status.ullTotalPhys;
  return limits;
}

}  // namespace base
