// SPDX-License-Identifier: Apache-2.0
#include "base/memory.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <utility>

namespace base {

bool MemoryBudget::take(uint64_t bytes) noexcept {
  uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - held)
      return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::giveBack(uint64_t bytes) noexcept {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BudgetShare::grow(uint64_t bytes) noexcept {
  if (budget_ != nullptr && !budget_->take(bytes))
    return false;
  bytes_ += bytes;
  return true;
}

void BudgetShare::reset() noexcept {
  if (budget_ != nullptr)
    budget_->giveBack(bytes_);
  bytes_ = 0;
}

uint64_t outputBudgetFor(const MemoryLimits& limits) {
  uint64_t budget = std::numeric_limits<uint64_t>::max();
  if (limits.physical != 0)
    budget = limits.physical / 2;
  for (uint64_t cap : {limits.addressSpace, limits.data})
    if (cap != 0)
      budget = std::min(budget, cap / 4);
  return budget;
}

MemoryBudget& outputBudget() {
  static MemoryBudget budget(outputBudgetFor(memoryLimits()));
  return budget;
}

Error outputBudgetExceeded(const MemoryBudget& budget) {
  return Error("command output exceeds the " + formatBytes(budget.limit()) +
               " this run may hold in memory");
}

std::string formatBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    return text;
  }
  size_t unit = 0;
  uint64_t scale = 1024;
  while (unit + 1 < std::size(kUnits) && bytes / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  // Tenths of the unit, rounded down, without floating point.
  uint64_t whole = bytes / scale;
  uint64_t tenth = bytes % scale * 10 / scale;
  if (tenth == 0)
    std::snprintf(text, sizeof text, "%" PRIu64 " %s", whole, kUnits[unit]);
  else
    std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64 " %s", whole, tenth, kUnits[unit]);
  return text;
}

}  // namespace base
