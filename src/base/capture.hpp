// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/memory.hpp"

namespace base {

/// An append-only byte buffer for command output that never copies what it holds while it
/// grows: data goes into chunks that are freed one by one as take() joins them, so the peak is
/// the output's size plus one chunk. Running out of memory, or of the budget it draws from, is a
/// state, not a crash.
class Capture {
 public:
  /// A capture that only the memory there is bounds.
  Capture() = default;
  /// A capture whose chunks are taken from `budget` and given back when they are freed.
  explicit Capture(base::MemoryBudget& budget) : budget_(&budget), share_(&budget) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();

  /// Appends `len` bytes; throws nothing, so it may run inside a C library's callback. When
  /// memory or the budget runs out it frees what it held and drops every later byte.
  void append(const char* data, size_t len) noexcept;
  /// Bytes held.
  size_t size() const { return size_; }
  /// True once an append ran out of memory or of budget: the output is lost.
  bool exhausted() const { return exhausted_; }
  /// True once an append found the budget unable to hold it.
  bool overBudget() const { return overBudget_; }
  /// Why the output was lost, once exhausted(): "ssh: command output exceeds the 3.9 GiB this
  /// run may hold in memory", or "ssh: out of memory for the command's output (N bytes)".
  base::Error failure() const;
  /// `head` followed by everything appended, in order, in one string built in a single pass;
  /// leaves the buffer empty. Fails when memory or the budget ran out, during an append, or
  /// memory now.
  base::Result<std::string> take(std::string_view head = {});

 private:
  struct Chunk {
    char* data;
    size_t capacity;
    size_t used;
  };
  // Adds an empty chunk that holds at least `needed` bytes; false when there is no memory or
  // budget for it.
  bool grow(size_t needed) noexcept;
  void giveUp() noexcept;   // frees everything held and drops every later byte
  void release() noexcept;  // frees the chunks

  base::MemoryBudget* budget_ = nullptr;
  base::BudgetShare share_;  // the chunks' capacity, taken from budget_
  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  size_t dropped_ = 0;  // after giving up: bytes appended in all
  bool exhausted_ = false;
  bool overBudget_ = false;
};

}  // namespace base
