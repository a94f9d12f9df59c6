#include "ssh/capture.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace ssh {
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
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any cap allows";
#endif
  EXPECT_EXIT(std::_Exit(exhaustCappedMemory()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ssh
