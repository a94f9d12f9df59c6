// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/loop.hpp"
#include "base/task.hpp"

namespace base {

/// A thread of its own for calls that block (a library that waits without a bound, a slow
/// peer): a task hands a call over with run() and stays parked until the call has returned,
/// while its loop runs its other tasks. Calls run one at a time, in the order handed over.
class Worker {
  struct Token {
    explicit Token() = default;
  };

 public:
  /// Starts the thread; fails, saying so in terms of `what`, when the system gives none.
  static Result<std::unique_ptr<Worker>> start(std::string_view what);
  explicit Worker(Token);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  /// Ends the thread once the calls handed over have returned.
  ~Worker();

  /// Runs `call` on the worker's thread, from a task on a loop; returns what it returned and
  /// rethrows what it threw.
  template <class Call>
  Task<std::invoke_result_t<Call&>> run(Call call);

 private:
  // One call handed over, kept in the frame of the task that waits for it.
  struct Job {
    std::function<void()> call;
    Loop::Parked* parked = nullptr;
    std::exception_ptr thrown;
    Job* next = nullptr;
  };

  Task<void> hand(std::function<void()> call);
  void serve() noexcept;

  std::mutex mutex_;
  std::condition_variable wake_;
  Job* first_ = nullptr;  // guarded by mutex_, with last_ and stopping_
  Job* last_ = nullptr;
  bool stopping_ = false;
  std::thread thread_;
};

template <class Call>
Task<std::invoke_result_t<Call&>> Worker::run(Call call) {
  using Result = std::invoke_result_t<Call&>;
  if constexpr (std::is_void_v<Result>) {
    co_await hand([&call] { call(); });
  } else {
    std::optional<Result> result;
    co_await hand([&call, &result] { result.emplace(call()); });
    co_return std::move(*result);
  }
}

}  // namespace base
