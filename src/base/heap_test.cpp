#include "base/heap.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// Each case that grows the heap runs in a fresh process, as the program calls reserveHeap once
// at its start: a heap whose top already holds free room would not grow.
void inFreshProcess(bool (*check)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(check() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// Prints why a check failed, for the parent's report, and says whether it held.
bool holds(bool condition, const char* what) {
  if (!condition)
    std::fprintf(stderr, "failed: %s\n", what);
  return condition;
}

// A small request leaves the heap as it is.
TEST(ReserveHeap, SmallRequestChangesNothing) {
  void* before = sbrk(0);
  base::reserveHeap(256 << 10);
  EXPECT_EQ(sbrk(0), before);
}

// The load's blocks start on the first 2 MiB boundary of the new room, so that all of them can
// have huge pages, and a block as large as the file text comes from that room too, not from a
// mapping of its own.
bool loadStartsOnAHugePageBoundary() {
  constexpr size_t kBytes = size_t{3} << 20;
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  base::reserveHeap(kBytes);
  auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  if (!holds(after - before >= kBytes, "the heap grew by the request"))
    return false;
  std::unique_ptr<char, decltype(&free)> text(static_cast<char*>(malloc(size_t{1} << 20)), free);
  auto at = reinterpret_cast<uintptr_t>(text.get());
  // The room begins at the heap's old top, which may lie below `before` if the top was free.
  return holds(at + (size_t{1} << 20) <= after && after - at < kBytes + 2 * kHugePage,
               "the text's block comes from the new room") &&
         holds(at % kHugePage == 0, "it starts on a 2 MiB boundary") &&
         holds(transparentHugePagesOff() || heapAdvisedAt(text.get()),
               "it lies in the range advised for huge pages");
}

TEST(ReserveHeap, StartsTheLoadOnAHugePageBoundary) {
  if (!kGlibcMalloc)
    GTEST_SKIP() << "another allocator owns the heap";
  inFreshProcess(loadStartsOnAHugePageBoundary);
}

// A large request grows the heap at once; the allocations that follow land in the part advised
// for huge pages and keep working (written and read back).
bool largeRoomIsAdvised() {
  auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  base::reserveHeap(size_t{64} << 20);
  auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  if (!holds(after - before >= size_t{64} << 20, "the heap grew by the request"))
    return false;
  std::vector<std::unique_ptr<std::string>> records;
  for (int i = 0; i < 200000; ++i)
    records.push_back(std::make_unique<std::string>(40, static_cast<char>('a' + i % 26)));
  return holds(sbrk(0) == reinterpret_cast<void*>(after), "the records fit in the room") &&
         holds(*records[199999] == std::string(40, 'a' + 199999 % 26), "records read back") &&
         holds(transparentHugePagesOff() || heapAdvisedAt(records[100000].get()),
               "the records' range is advised for huge pages");
}

TEST(ReserveHeap, GrowsTheHeapInHugePages) {
  if (!kGlibcMalloc)
    GTEST_SKIP() << "another allocator owns the heap";
  inFreshProcess(largeRoomIsAdvised);
}

// A buffer about to be filled is resident after prefault, and untouched with populate off.
TEST(Prefault, MakesABufferResident) {
  constexpr size_t kSize = size_t{4} << 20;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (bool populate : {true, false}) {
    void* buffer = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(buffer, MAP_FAILED);
    base::prefault(buffer, kSize, populate);
    std::vector<unsigned char> resident(kSize / page);
    ASSERT_EQ(mincore(buffer, kSize, resident.data()), 0);
    auto count =
        std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; });
    EXPECT_EQ(static_cast<size_t>(count), populate ? resident.size() : 0)
        << "populate " << populate;
    munmap(buffer, kSize);
  }
}

}  // namespace
