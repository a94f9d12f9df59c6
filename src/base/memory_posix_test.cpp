// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include "base/memory.hpp"

namespace base {
namespace {

// Sets the two limits in a child process and returns 0 when memoryLimits() reports them.
int reportsLimits(rlim_t addressSpace, rlim_t data) {
  rlimit as{addressSpace, addressSpace};
  rlimit ds{data, data};
  if (setrlimit(RLIMIT_AS, &as) != 0 || setrlimit(RLIMIT_DATA, &ds) != 0)
    return 2;
  MemoryLimits limits = memoryLimits();
  uint64_t want = addressSpace == RLIM_INFINITY ? 0 : addressSpace;
  if (limits.addressSpace != want)
    return 3;
  want = data == RLIM_INFINITY ? 0 : data;
  return limits.data == want ? 0 : 4;
}

// RLIMIT_AS and RLIMIT_DATA are read as they are set; an infinite one is no bound.
TEST(MemoryLimits, ReadsTheProcessLimits) {
  struct Case {
    rlim_t addressSpace, data;
  } cases[] = {
      {RLIM_INFINITY, RLIM_INFINITY},
      {rlim_t{1} << 46, RLIM_INFINITY},
      {RLIM_INFINITY, rlim_t{1} << 45},
      {rlim_t{1} << 46, rlim_t{1} << 45},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(std::_Exit(reportsLimits(c.addressSpace, c.data)), testing::ExitedWithCode(0), "")
        << c.addressSpace << " " << c.data;
  }
}

}  // namespace
}  // namespace base
