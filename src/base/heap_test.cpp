#include "base/heap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Whether the heap mapping that contains `address` carries the huge-page advice ("hg").
bool heapAdvisedAt(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  auto target = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {  // a mapping's first line
      inside = target >= begin && target < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0)
      return line.find(" hg") != std::string::npos;
  }
  return false;
}

bool transparentHugePagesOff() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text((std::istreambuf_iterator<char>(enabled)), std::istreambuf_iterator<char>());
  return text.empty() || text.find("[never]") != std::string::npos;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif

// A small request leaves the heap as it is.
TEST(ReserveHeap, SmallRequestChangesNothing) {
  void* before = sbrk(0);
  base::reserveHeap(1 << 20);
  EXPECT_EQ(sbrk(0), before);
}

// A large request grows the heap at once; the allocations that follow land in the advised part
// and keep working (written and read back).
TEST(ReserveHeap, GrowsTheHeapInHugePages) {
  if (!kGlibcMalloc)
    GTEST_SKIP() << "another allocator owns the heap";
  auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  base::reserveHeap(size_t{64} << 20);
  auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  ASSERT_GE(after - before, size_t{64} << 20);
  std::vector<std::unique_ptr<std::string>> records;
  for (int i = 0; i < 200000; ++i)
    records.push_back(std::make_unique<std::string>(40, static_cast<char>('a' + i % 26)));
  EXPECT_EQ(sbrk(0), reinterpret_cast<void*>(after)) << "the records fit in the reserved room";
  EXPECT_EQ(*records[199999], std::string(40, 'a' + 199999 % 26));
  if (!transparentHugePagesOff()) {
    EXPECT_TRUE(heapAdvisedAt(records[100000].get()));
  }
}

}  // namespace
