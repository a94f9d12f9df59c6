// SPDX-License-Identifier: Apache-2.0
#include "base/capture.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/memory.hpp"

namespace base {
namespace {

// Appends of any size come back whole and in order, across chunk boundaries, after the head.
TEST(Capture, JoinsAppendsInOrder) {
  const size_t sizes[] = {0, 1, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1, 3 * 1024 * 1024 + 7};
  for (std::string head : {"", "command execution failed: x, stderr: "}) {
    for (size_t size : sizes) {
      Capture c;
      std::string want;
      for (size_t i = 0; want.size() < size; ++i) {
        std::string piece(std::min<size_t>(size - want.size(), 1 + i * 37 % 5000),
                          static_cast<char>('a' + i % 26));
        c.append(piece.data(), piece.size());
        want += piece;
      }
      EXPECT_EQ(c.size(), size);
      auto taken = c.take(head);
      ASSERT_TRUE(taken.ok()) << taken.error().message();
      EXPECT_TRUE(*taken == head + want) << size;
      EXPECT_EQ(c.size(), 0u);
      EXPECT_EQ(*c.take(), "");
    }
  }
}

// A buffer dropped without take() frees its chunks (the sanitizer build's leak check watches
// this).
TEST(Capture, ReleasesWhatWasNotTaken) {
  Capture c;
  std::string piece(100 * 1024, 'x');
  for (int i = 0; i < 8; ++i)
    c.append(piece.data(), piece.size());
  EXPECT_EQ(c.size(), 8 * piece.size());
}

// A capture with a budget takes its chunks from it and gives them back once joined. Output the
// budget cannot hold, counting a last chunk of just the bytes at hand, fails the capture: what
// it held goes back at once, later bytes are dropped, and take() names the limit.
TEST(Capture, TakesItsChunksFromTheBudget) {
  constexpr size_t kFirst = 16 * 1024;
  struct Case {
    const char* name;
    uint64_t limit;
    std::vector<size_t> appends;
    bool fits;
  } cases[] = {
      {"well within", 1 << 20, {1000, 20000, 300000}, true},
      {"the last bytes in a chunk of their own", kFirst + 100, {kFirst, 100}, true},
      {"one byte past that", kFirst + 100, {kFirst, 100, 1}, false},
      {"exactly the budget in one append", 5000, {5000}, true},
      {"one append past the budget", 4096, {4097}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::MemoryBudget budget(c.limit);
    std::string want;
    {
      Capture capture(budget);
      for (size_t n : c.appends) {
        std::string piece(n, static_cast<char>('a' + want.size() % 26));
        capture.append(piece.data(), piece.size());
        want += piece;
        EXPECT_LE(budget.held(), c.limit);
      }
      EXPECT_EQ(capture.overBudget(), !c.fits);
      EXPECT_EQ(capture.exhausted(), !c.fits);
      if (c.fits) {
        EXPECT_GE(budget.held(), want.size());
        auto taken = capture.take();
        ASSERT_TRUE(taken.ok());
        EXPECT_TRUE(*taken == want);
        EXPECT_EQ(budget.held(), 0u);
        continue;
      }
      EXPECT_EQ(budget.held(), 0u);
      std::string more(100000, 'z');
      capture.append(more.data(), more.size());  // a stream that goes on
      EXPECT_EQ(budget.held(), 0u);
      auto taken = capture.take();
      ASSERT_FALSE(taken.ok());
      EXPECT_EQ(taken.error().message(), "ssh: command output exceeds the " +
                                             base::formatBytes(c.limit) +
                                             " this run may hold in memory");
    }
    EXPECT_EQ(budget.held(), 0u);
  }
}

// Captures share their budget: one that fails gives back its part, which another then uses;
// one dropped without take() gives back what it held.
TEST(Capture, CapturesShareOneBudget) {
  base::MemoryBudget budget(64 * 1024);
  Capture a(budget);
  std::string piece(40 * 1024, 'a');
  a.append(piece.data(), piece.size());  // chunks of 16 and 32 KiB
  {
    Capture b(budget);
    std::string all(16 * 1024, 'b');
    b.append(all.data(), all.size());
    EXPECT_EQ(budget.held(), 64u * 1024);
    b.append("b", 1);
    EXPECT_TRUE(b.overBudget());
    EXPECT_FALSE(a.overBudget());
    EXPECT_EQ(budget.held(), 48u * 1024);
    Capture c(budget);
    c.append(piece.data(), 1000);
  }
  EXPECT_EQ(budget.held(), 48u * 1024);
  a.append(piece.data(), 16 * 1024);
  EXPECT_FALSE(a.overBudget());
  EXPECT_EQ(a.take()->size(), 56u * 1024);
  EXPECT_EQ(budget.held(), 0u);
}

size_t addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0)
      return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Fills a capture in a process whose address space is capped a little above what it uses;
// returns 0 when the capture failed as it should and gave its memory back.
int exhaustCappedMemory() {
  constexpr size_t kRoom = 64 << 20;
  struct rlimit cap {};
  cap.rlim_cur = cap.rlim_max = addressSpaceInUse() + kRoom;
  if (setrlimit(RLIMIT_AS, &cap) != 0)
    return 2;
  std::string piece(1 << 20, 'e');
  Capture c;
  size_t appended = 0;
  while (!c.exhausted() && appended < 4 * kRoom) {
    c.append(piece.data(), piece.size());
    appended += piece.size();
  }
  for (int i = 0; i < 3; ++i) {
    c.append(piece.data(), piece.size());
    appended += piece.size();
  }
  auto taken = c.take("head: ");
  if (!c.exhausted() || c.size() != 0 || taken.ok() ||
      taken.error().message() !=
          "ssh: out of memory for the command's output (" + std::to_string(appended) + " bytes)")
    return 3;
  // What it held is free again: a new capture of a quarter of the room fits.
  Capture next;
  for (size_t n = 0; n < kRoom / 4; n += piece.size())
    next.append(piece.data(), piece.size());
  return !next.exhausted() && next.take().ok() ? 0 : 4;
}

// Output beyond the memory there is fails the capture without ending the process: the held
// chunks go back, later bytes are only counted, and take() reports it.
TEST(Capture, RunningOutOfMemoryIsAnErrorNotACrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than any cap allows";
#endif
  EXPECT_EXIT(std::_Exit(exhaustCappedMemory()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
