// SPDX-License-Identifier: Apache-2.0
#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1 << 30;

// The budget hands out exactly its limit, refuses a take that would pass it without taking a
// part, and makes room again as bytes come back.
TEST(MemoryBudget, TakesUpToItsLimit) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.take(60));
  EXPECT_FALSE(budget.take(41));
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_TRUE(budget.take(40));
  EXPECT_FALSE(budget.take(1));
  budget.giveBack(30);
  EXPECT_TRUE(budget.take(30));
  EXPECT_FALSE(budget.take(std::numeric_limits<uint64_t>::max()));
  budget.giveBack(100);
  EXPECT_EQ(budget.held(), 0u);
}

// A share gives back what it took when reset, when moved over, and when it goes; one without
// a budget never runs out.
TEST(MemoryBudget, SharesGiveBackWhatTheyTook) {
  MemoryBudget budget(100);
  {
    BudgetShare a(&budget);
    EXPECT_TRUE(a.grow(30));
    EXPECT_TRUE(a.grow(30));
    EXPECT_FALSE(a.grow(41));
    EXPECT_EQ(a.bytes(), 60u);
    BudgetShare b(&budget);
    EXPECT_TRUE(b.grow(40));
    EXPECT_EQ(budget.held(), 100u);
    b = std::move(a);  // b's 40 go back, a's 60 now belong to b
    EXPECT_EQ(budget.held(), 60u);
    EXPECT_EQ(a.bytes(), 0u);
    BudgetShare c(std::move(b));
    EXPECT_EQ(c.bytes(), 60u);
    c.reset();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_TRUE(c.grow(100));
  }
  EXPECT_EQ(budget.held(), 0u);
  BudgetShare unbounded;
  EXPECT_TRUE(unbounded.grow(std::numeric_limits<uint64_t>::max()));
}

// Threads taking and giving back at once never see more than the limit held, and nothing is
// lost or counted twice.
TEST(MemoryBudget, SharedAcrossThreads) {
  constexpr uint64_t kLimit = 1000;
  MemoryBudget budget(kLimit);
  std::atomic<uint64_t> granted{0};
  std::atomic<uint64_t> mostHeld{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        uint64_t bytes = 1 + (i * 7 + t) % 300;
        if (!budget.take(bytes))
          continue;
        granted.fetch_add(1);
        uint64_t held = budget.held();
        uint64_t seen = mostHeld.load();
        while (held > seen && !mostHeld.compare_exchange_weak(seen, held)) {
        }
        budget.giveBack(bytes);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_LE(mostHeld.load(), kLimit);
  EXPECT_GT(granted.load(), 0u);
}

// Takes what the budget still has when it cannot take all.
TEST(MemoryBudget, TakesWhatIsLeft) {
  MemoryBudget budget(100);
  BudgetShare share(&budget);
  EXPECT_EQ(share.growUpTo(60), 60u);
  EXPECT_EQ(share.growUpTo(60), 40u);
  EXPECT_EQ(share.growUpTo(1), 0u);
  EXPECT_EQ(share.bytes(), 100u);
  EXPECT_EQ(budget.takeUpTo(5), 0u);
  share.reset();
  EXPECT_EQ(budget.takeUpTo(5), 5u);
  EXPECT_EQ(BudgetShare().growUpTo(7), 7u);
}

// A failure's message is charged whole while the budget holds it; past it, the message keeps
// what the budget has left, and at least its start, cut between characters and followed by a
// line that says how much was dropped and why.
TEST(MemoryBudget, HeldErrorsAreCutToTheBudget) {
  const std::string note = "command output exceeds the 4 KiB this run may hold in memory]";
  const std::string e(3000, 'e');
  struct Case {
    const char* name;
    uint64_t room;  // what the budget has left
    Error error;
    std::string kept;
  } cases[] = {
      {"fits", 4096, Error::wrap("failed on a", Error("stderr: " + e)),
       "failed on a: stderr: " + e},
      {"short-always-kept", 0, Error::wrap("failed on a", Error("boom")), "failed on a: boom"},
      {"cut-to-start", 0, Error::wrap("failed on a", Error("stderr: " + e)),
       "failed on a: stderr: " + e.substr(0, 1024 - 21) + "\n[1997 more bytes dropped: " + note},
      {"cut-to-room", 2000, Error::wrap("failed on a", Error("stderr: " + e)),
       "failed on a: stderr: " + e.substr(0, 2000 - 21) + "\n[1021 more bytes dropped: " + note},
      {"line-end-kept", 0, Error(std::string(1023, 'l') + "\n" + e),
       std::string(1023, 'l') + "\n[3000 more bytes dropped: " + note},
  };
  for (auto& c : cases) {
    MemoryBudget budget(4096);
    BudgetShare others(&budget);
    ASSERT_TRUE(others.grow(4096 - c.room));
    {
      HeldError held = holdError(c.error, budget);
      EXPECT_EQ(held.error.message(), c.kept) << c.name;
      EXPECT_EQ(held.held.bytes(), std::min<uint64_t>(c.room, held.error.message().size()))
          << c.name;
    }
    EXPECT_EQ(budget.held(), 4096 - c.room) << c.name;
  }
  // Two-byte characters from an odd offset: the cut at 1024 would split one.
  std::string text = "x";
  for (int i = 0; i < 1000; ++i)
    text += "\u00e9";
  MemoryBudget full(0);
  EXPECT_EQ(holdError(Error(text), full).error.message(),
            text.substr(0, 1023) +
                "\n[978 more bytes dropped: command output exceeds the 0 bytes "
                "this run may hold in memory]");
}

// Half the machine, lowered to a quarter of a process limit; unbounded when nothing is known.
TEST(MemoryBudget, OutputBudgetFromTheLimits) {
  struct Case {
    MemoryLimits limits;
    uint64_t budget;
  } cases[] = {
      {{16 * kGiB, 0, 0}, 8 * kGiB},
      {{16 * kGiB, 1 * kGiB, 0}, 256 * kMiB},
      {{16 * kGiB, 8 * kGiB, 2 * kGiB}, 512 * kMiB},
      {{16 * kGiB, 0, 64 * kGiB}, 8 * kGiB},
      {{0, 4 * kGiB, 0}, 1 * kGiB},
      {{0, 0, 0}, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outputBudgetFor(c.limits), c.budget)
        << c.limits.physical << " " << c.limits.addressSpace << " " << c.limits.data;
  }
}

// This machine's memory is known, and the run's budget is drawn from it.
TEST(MemoryBudget, ReadsTheSystemsLimits) {
  MemoryLimits limits = memoryLimits();
  EXPECT_GT(limits.physical, 64 * kMiB);
  EXPECT_EQ(outputBudget().limit(), outputBudgetFor(limits));
  EXPECT_EQ(outputBudgetExceeded(MemoryBudget(4 * kGiB - 1)).message(),
            "command output exceeds the 3.9 GiB this run may hold in memory");
}

TEST(MemoryBudget, FormatsBytes) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {1024 * 1024 - 1, "1023.9 KiB"},
      {256 * kMiB, "256 MiB"},
      {4 * kGiB - 1, "3.9 GiB"},
      {4 * kGiB, "4 GiB"},
      {1024 * kGiB, "1 TiB"},
      {std::numeric_limits<uint64_t>::max(), "15.9 EiB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace base
