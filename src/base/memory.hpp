// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace base {

/// A number of bytes that threads take from and give back to, never holding more than its limit
/// in all. Taking and giving back are a few atomic operations, cheap enough for every chunk of
/// a command's output.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  /// Takes `bytes` when the budget still has them; otherwise takes nothing and returns false.
  bool take(uint64_t bytes) noexcept;
  /// Takes as many of `bytes` as the budget still has, and returns how many that was.
  uint64_t takeUpTo(uint64_t bytes) noexcept;
  /// Gives back `bytes` taken before.
  void giveBack(uint64_t bytes) noexcept;
  uint64_t limit() const { return limit_; }
  /// Bytes taken and not yet given back.
  uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

/// Bytes taken from one budget, given back when the share is reset or goes away.
class BudgetShare {
 public:
  /// A share of no budget: it never runs out and counts nothing.
  BudgetShare() = default;
  explicit BudgetShare(MemoryBudget* budget) : budget_(budget) {}
  BudgetShare(BudgetShare&& other) noexcept;
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  ~BudgetShare() { reset(); }

  /// Takes `bytes` more; false, taking nothing, when the budget cannot hold them.
  bool grow(uint64_t bytes) noexcept;
  /// Takes as many of `bytes` more as the budget still has, and returns how many that was.
  uint64_t growUpTo(uint64_t bytes) noexcept;
  /// Gives back everything the share holds.
  void reset() noexcept;
  uint64_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

/// What the system lets this process fill, in bytes; 0 where it sets no bound or cannot say.
struct MemoryLimits {
  uint64_t physical = 0;      // the machine's memory
  uint64_t addressSpace = 0;  // RLIMIT_AS
  uint64_t data = 0;          // RLIMIT_DATA
};

/// The limits of this process, from the system's half (memory_posix.cpp, memory_win32.cpp).
MemoryLimits memoryLimits();

/// The command output one run may hold: half the physical memory, and at most a quarter of an
/// address-space or data limit, since under such a limit the copy that joins a capture, the
/// threads' stacks and the libraries count as well. UINT64_MAX when nothing is known.
uint64_t outputBudgetFor(const MemoryLimits& limits);

/// The budget for command output that the whole run shares, fixed at its first use from this
/// process's limits.
MemoryBudget& outputBudget();

/// "command output exceeds the 3.9 GiB this run may hold in memory", naming `budget`'s limit.
Error outputBudgetExceeded(const MemoryBudget& budget);

/// A failure whose message waits, charged to a budget, to be shown.
struct HeldError {
  Error error;
  BudgetShare held;
};

/// The first bytes of a message that a held failure keeps whatever its budget has left, so
/// that it still says what failed: only a message longer than this is mostly output.
inline constexpr uint64_t kMessageAlwaysKept = 1024;

/// `error` with its message charged to `budget`. A message that the budget cannot hold whole is
/// cut to what it still holds (never below kMessageAlwaysKept bytes, and never inside a UTF-8
/// character) and ends in a line that says how many bytes were dropped and why.
HeldError holdError(Error error, MemoryBudget& budget);

/// `bytes` for a reader: "3.9 GiB", "256 MiB", "12.5 KiB", "100 bytes"; one decimal at most,
/// rounded down so that a limit is never overstated.
std::string formatBytes(uint64_t bytes);

}  // namespace base
