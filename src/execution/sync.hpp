// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace execution {

/// A bounded first-in-first-out queue that can be closed and then drained. Its room is taken
/// when it is made, so that pushing never allocates: a worker that has run out of memory can
/// still deliver why.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : slots_(capacity) {}

  /// Appends `item`, waiting while the queue is full; false once the queue is closed.
  bool push(T item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [this] { return closed_ || size_ < slots_.size(); });
    if (closed_)
      return false;
    slots_[(first_ + size_) % slots_.size()].emplace(std::move(item));
    ++size_;
    return true;
  }
  /// Refuses further items; those already in stay to be taken.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notFull_.notify_all();
  }
  /// The oldest item, or nothing when the queue is empty; never waits.
  std::optional<T> tryPop() {
    std::lock_guard lock(mutex_);
    if (size_ == 0)
      return std::nullopt;
    std::optional<T> item = std::move(slots_[first_]);
    slots_[first_].reset();
    first_ = (first_ + 1) % slots_.size();
    --size_;
    notFull_.notify_one();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable notFull_;
  std::vector<std::optional<T>> slots_;
  size_t first_ = 0;  // the oldest item's slot
  size_t size_ = 0;
  bool closed_ = false;
};

}  // namespace execution
