// SPDX-License-Identifier: Apache-2.0
#include "base/capture.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace base {

namespace {

constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = 8 * 1024 * 1024;

}  // namespace

Capture::~Capture() {
  release();
}

void Capture::release() noexcept {
  for (const Chunk& c : chunks_)
    std::free(c.data);
  chunks_.clear();
  share_.reset();
  size_ = 0;
}

void Capture::append(const char* data, size_t len) noexcept {
  if (exhausted_) {
    dropped_ += len;
    return;
  }
  size_ += len;
  while (len > 0) {
    if ((chunks_.empty() || chunks_.back().used == chunks_.back().capacity) && !grow(len)) {
      // The output is lost either way; give its memory back for the other servers' sake.
      giveUp();
      return;
    }
    Chunk& c = chunks_.back();
    size_t n = std::min(len, c.capacity - c.used);
    std::memcpy(c.data + c.used, data, n);
    c.used += n;
    data += n;
    len -= n;
  }
}

bool Capture::grow(size_t needed) noexcept {
  size_t next =
      chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kLargestChunk);
  // Near the end of the budget, a chunk of just the bytes at hand may still fit.
  if (!share_.grow(next)) {
    next = needed;
    if (!share_.grow(next)) {
      overBudget_ = true;
      return false;
    }
  }
  // On failure from here, giving up gives the share back whole.
  auto* fresh = static_cast<char*>(std::malloc(next));
  if (fresh == nullptr)
    return false;
  try {
    chunks_.push_back(Chunk{fresh, next, 0});
  } catch (const std::bad_alloc&) {
    std::free(fresh);
    return false;
  }
  return true;
}

void Capture::giveUp() noexcept {
  exhausted_ = true;
  dropped_ = size_;
  release();
}

base::Error Capture::failure() const {
  if (overBudget_)
    return base::Error::wrap("ssh", base::outputBudgetExceeded(*budget_));
  return base::Error("ssh: out of memory for the command's output (" + std::to_string(dropped_) +
                     " bytes)");
}

base::Result<std::string> Capture::take(std::string_view head) {
  if (exhausted_)
    return failure();
  std::string out;
  try {
    out.reserve(head.size() + size_);
  } catch (const std::bad_alloc&) {
    giveUp();
    return failure();
  }
  out.append(head);
  // Each chunk goes back as soon as it is copied, so the peak stays at the output's size plus
  // one chunk.
  for (Chunk& c : chunks_) {
    out.append(c.data, c.used);
    std::free(c.data);
  }
  chunks_.clear();
  share_.reset();
  size_ = 0;
  return out;
}

}  // namespace base
