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
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

  class SocketGroup;

 private:
  // What the loop tells when a socket in its wait set turns ready.
  struct Watcher {
    virtual void arrived(const SocketSet::Event& event,
                         std::vector<std::coroutine_handle<>>& resume) = 0;

   protected:
    ~Watcher() = default;
  };

 public:
  /// A wait for one socket, as waitForSocket: until `socket` is ready as `ready` asks,
  /// `timeoutMs` passes (-1: no bound) or the run is interrupted. `socket` may be kNoSocket to
  /// wait for the time or the interrupt alone. One task waits on a socket at a time.
  struct SocketWait final : Watcher {
    SocketWait(Loop& loop, SocketHandle socket, Ready ready, int timeoutMs,
               SocketGroup* group = nullptr)
        : loop(loop), socket(socket), ready(ready), timeoutMs(timeoutMs), group(group) {}
    Loop& loop;
    SocketHandle socket;
    Ready ready;
    int timeoutMs;
    SocketGroup* group;  // the group whose sockets this waits for, instead of `socket`
    // Filled in while suspended.
    std::coroutine_handle<> waiting;
    Wake outcome = Wake::kReady;
    std::multimap<Clock::time_point, SocketWait*>::iterator timer;
    bool timed = false;

    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<> handle);
    Wake await_resume() const noexcept { return outcome; }
    void arrived(const SocketSet::Event& event,
                 std::vector<std::coroutine_handle<>>& resume) override;
  };

  SocketWait wait(SocketHandle socket, Ready ready, int timeoutMs) {
    return SocketWait(*this, socket, ready, timeoutMs);
  }

  /// A task of this loop suspended until another thread hands it what it waits for (see
  /// HandOff). Lives in the suspended task's frame, so handing it on allocates nothing.
  class Parked {
   public:
    /// Records that `handle`, a task running on this thread's loop, suspends until resume().
    void park(std::coroutine_handle<> handle) noexcept;
    /// From any thread, once: resumes the task on its loop's thread. The task may run, and
    /// this Parked be gone, as soon as this returns.
    void resume() noexcept;

   private:
    friend class Loop;
    Loop* loop_ = nullptr;
    std::coroutine_handle<> handle_;
    Parked* next_ = nullptr;
  };

  /// The sockets one task serves together, many connections at once: each stays in the loop's
  /// wait set from watch() to watch() with neither, and one wait reports every socket that is
  /// ready. Only its own task waits on a group, and it waits for nothing else meanwhile.
  class SocketGroup {
   public:
    explicit SocketGroup(Loop& loop);
    SocketGroup(const SocketGroup&) = delete;
    SocketGroup& operator=(const SocketGroup&) = delete;
    /// Leaves out every socket still watched.
    ~SocketGroup();

    /// From now on `socket` is waited for as `read` and `write` ask and reported under `key`;
    /// with neither, it is left out, as it must be before it closes.
    void watch(SocketHandle socket, bool read, bool write, const void* key);

    /// Until a socket of the group is ready, `timeoutMs` passes (-1: no bound, 0: only a look)
    /// or the run is interrupted.
    SocketWait wait(int timeoutMs);
    /// After a wait: what each socket that turned ready is ready for, under its key.
    void takeReady(std::vector<SocketSet::Event>& ready);

   private:
    friend class Loop;
    struct Member;
    Loop& loop_;
    std::unordered_map<const void*, std::unique_ptr<Member>> members_;
    std::vector<SocketSet::Event> ready_;
    SocketWait* waiting_ = nullptr;
  };

 private:
  friend struct SocketWait;
  void enter(SocketWait& wait);
  void finish(SocketWait& wait, Wake outcome, std::vector<std::coroutine_handle<>>& resume);
  void pollOnce();
  int msToNextTimer() const;
  void park() noexcept;
  void post(Parked& parked) noexcept;
  void takePosted(std::vector<std::coroutine_handle<>>& resume);

  SocketSet sockets_;
  std::vector<Task<void>> tasks_;
  std::unordered_set<SocketWait*> waiting_;
  std::multimap<Clock::time_point, SocketWait*> timers_;
  std::vector<SocketSet::Event> events_;

  // Parked tasks, and those another thread has resumed, which this thread resumes next.
  size_t parked_ = 0;
  std::mutex postedMutex_;
  Parked* posted_ = nullptr;  // guarded by postedMutex_
  // The wake-up pair, made by this thread under postedMutex_ and read by others under it.
  bool canBeWoken_ = false;
  UniqueSocket wakeRead_, wakeWrite_;
};

/// Suspends the calling task and hands `give` (a callable taking Loop::Parked&) what another
/// thread resumes it with. `give` runs on this thread, before the task is suspended, and must
/// not throw; the resume may come from any thread at any time after it. A task waits like this
/// only on a loop, and a loop runs on while any of its tasks are parked.
template <class Give>
class HandOff {
 public:
  explicit HandOff(Give give) : give_(std::move(give)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    parked_.park(handle);
    give_(parked_);
  }
  void await_resume() const noexcept {}

 private:
  Give give_;
  Loop::Parked parked_;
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
