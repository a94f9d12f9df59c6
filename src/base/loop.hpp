// SPDX-License-Identifier: Apache-2.0
#pragma once

// An event loop runs many tasks on one thread: a task that must wait for a socket or for time
// to pass suspends, and the loop resumes it once one wait over all of its sockets says it can
// go on. Thousands of connections then need a few threads, not one each.

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "base/socket.hpp"
#include "base/task.hpp"

namespace base {

class Loop {
 public:
  using Clock = std::chrono::steady_clock;

  Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  /// The loop running on this thread; null outside run().
  static Loop* current();

  /// Adds `task` to those run() runs; the loop keeps it until it is destroyed.
  void spawn(Task<void> task);

  /// Runs every spawned task to its end, on this thread. Rethrows the first exception a task
  /// let escape, once all have ended.
  void run();

  /// A wait for one socket, as waitForSocket: until `socket` is ready as `ready` asks,
  /// `timeoutMs` passes (-1: no bound) or the run is interrupted. `socket` may be kNoSocket to
  /// wait for the time or the interrupt alone. One task waits on a socket at a time.
  struct SocketWait {
    SocketWait(Loop& loop, SocketHandle socket, Ready ready, int timeoutMs)
        : loop(loop), socket(socket), ready(ready), timeoutMs(timeoutMs) {}
    Loop& loop;
    SocketHandle socket;
    Ready ready;
    int timeoutMs;
    // Filled in while suspended.
    std::coroutine_handle<> waiting;
    Wake outcome = Wake::kReady;
    std::multimap<Clock::time_point, SocketWait*>::iterator timer;
    bool timed = false;

    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<> handle);
    Wake await_resume() const noexcept { return outcome; }
  };

  SocketWait wait(SocketHandle socket, Ready ready, int timeoutMs) {
    return SocketWait(*this, socket, ready, timeoutMs);
  }

 private:
  friend struct SocketWait;
  void enter(SocketWait& wait);
  void finish(SocketWait& wait, Wake outcome, std::vector<std::coroutine_handle<>>& resume);
  void pollOnce();
  int msToNextTimer() const;

  SocketSet sockets_;
  std::vector<Task<void>> tasks_;
  std::unordered_set<SocketWait*> waiting_;
  std::multimap<Clock::time_point, SocketWait*> timers_;
  std::vector<SocketSet::Event> events_;
};

/// Waits for `socket` on this thread's loop, suspending the calling task; see Loop::wait.
/// Outside a loop (no task running), use waitForSocket.
Loop::SocketWait waitFor(SocketHandle socket, Ready ready, int timeoutMs);

/// Suspends the calling task for `ms` milliseconds; the interrupt ends it early (kInterrupted).
Loop::SocketWait sleepFor(int ms);

/// Runs `task` to its end on a loop of this thread's own and returns its result: how code that
/// is not a task calls one. While it runs, this thread's other loop, if any, stands still.
template <class T>
T runBlocking(Task<T> task);

/// Runs every task to its end, spread evenly over `loops` loops, each on a thread of its own
/// except one that runs on the calling thread. A loop whose thread cannot start runs on the
/// calling thread instead.
void runOnLoops(std::vector<Task<void>> tasks, size_t loops);

/// How many loops runOnLoops should use here: one per core the system reports.
size_t loopsPerProcess();

namespace detail {
void runSingle(Task<void> task);
}

template <class T>
T runBlocking(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::runSingle(std::move(task));
  } else {
    std::optional<T> result;
    detail::runSingle([](Task<T> inner, std::optional<T>& out) -> Task<void> {
      T value = co_await std::move(inner);
      out.emplace(std::move(value));
    }(std::move(task), result));
    return std::move(*result);
  }
}

}  // namespace base
