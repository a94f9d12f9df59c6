// SPDX-License-Identifier: Apache-2.0
#include "base/memory.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// A failed compare_exchange_weak reloads `held`, so the check reruns against the current count.
// Comparing with `limit_ - held` rather than `held + bytes` keeps a huge request from wrapping
// around while held stays at or below the limit, as take and takeUpTo keep it.
bool MemoryBudget::take(uint64_t bytes) noexcept {
  uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - held)
      return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

// The same retry loop as take, but it settles for the rest: with a limit of 100 and 70 held,
// asking for 50 takes 30 and leaves 100 held.
uint64_t MemoryBudget::takeUpTo(uint64_t bytes) noexcept {
  uint64_t held = held_.load(std::memory_order_relaxed);
  uint64_t taken = 0;
  do {
    taken = std::min(bytes, limit_ - held);
  } while (!held_.compare_exchange_weak(held, held + taken, std::memory_order_relaxed));
  return taken;
}

void MemoryBudget::giveBack(uint64_t bytes) noexcept {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

// Gives this share's own bytes back to its old budget before taking over the other's, which is
// left holding zero.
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

// With no budget, every byte asked for is counted as taken.
uint64_t BudgetShare::growUpTo(uint64_t bytes) noexcept {
  uint64_t taken = budget_ != nullptr ? budget_->takeUpTo(bytes) : bytes;
  bytes_ += taken;
  return taken;
}

void BudgetShare::reset() noexcept {
  if (budget_ != nullptr)
    budget_->giveBack(bytes_);
  bytes_ = 0;
}

// Example: 16 GiB of physical memory and an 8 GiB data limit give min(8 GiB, 2 GiB) = 2 GiB; a
// limit of 0 is skipped.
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

namespace {

// The first `keep` bytes of `pieces`' text, and the byte after them when there is one.
std::string firstBytes(const std::vector<std::string_view>& pieces, size_t keep) {
  // The reserve for keep + 1 bytes can throw std::bad_alloc when keep is more than memory can
  // supply; holdError catches that.
  std::string text;
  text.reserve(keep + 1);
  for (std::string_view piece : pieces) {
    text.append(piece.substr(0, keep + 1 - text.size()));
    if (text.size() == keep + 1)
      break;
  }
  return text;
}

// `text` cut to `keep` bytes, moved back over at most three bytes so that no UTF-8 character
// is split; `text` holds the byte after the cut, when there is one, to tell.
void cutAtCharacter(std::string& text, size_t keep) {
  // A byte of the form 10xxxxxx continues a character, so a cut before it steps back; three steps
  // reach the lead byte of a four-byte character. Example: for "\xC3\xA9" with keep 1, text[1] is
  // 0xA9, keep drops to 0 and nothing is kept.
  for (int back = 0; back < 3 && keep > 0 && keep < text.size(); ++back) {
    if ((static_cast<unsigned char>(text[keep]) & 0xC0) != 0x80)
      break;
    --keep;
  }
  text.resize(std::min(keep, text.size()));
}

}  // namespace

HeldError holdError(Error error, MemoryBudget& budget) {
  const std::vector<std::string_view> pieces = error.pieces();
  uint64_t total = 0;
  for (std::string_view piece : pieces)
    total += piece.size();
  BudgetShare held(&budget);
  if (held.grow(total))
    return {std::move(error), std::move(held)};
  // Example: a total of 5000 bytes with 300 left in the budget keeps max(300, 1024) = 1024 bytes.
  uint64_t keep = std::max(held.growUpTo(total), std::min(total, kMessageAlwaysKept));
  std::string text;
  try {
    text = firstBytes(pieces, keep);
  } catch (const std::bad_alloc&) {
    // What the budget still had is more than memory has: the message keeps only its start.
    held.reset();
    keep = std::min(total, kMessageAlwaysKept);
    text = firstBytes(pieces, keep);
  }
  cutAtCharacter(text, keep);
  // Counted after the UTF-8 cut, so bytes stepped back over count as dropped too. Zero means the
  // whole message fit.
  const uint64_t dropped = total - text.size();
  if (dropped == 0)
    return {std::move(error), std::move(held)};
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + std::string at -O3.
  text += '[';
  text += std::to_string(dropped);
  text += " more bytes dropped: ";
  text += outputBudgetExceeded(budget).message();
  text += ']';
  return {Error(std::move(text)), std::move(held)};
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
  // Example: 12800 bytes stays at scale 1024, so whole is 12 and tenth is 512 * 10 / 1024 = 5,
  // giving "12.5 KiB". At the top unit the remainder is below 2^60, so multiplying it by 10 still
  // fits in 64 bits.
  uint64_t tenth = bytes % scale * 10 / scale;
  if (tenth == 0)
    std::snprintf(text, sizeof text, "%" PRIu64 " %s", whole, kUnits[unit]);
  else
    std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64 " %s", whole, tenth, kUnits[unit]);
  return text;
}

}  // namespace base
