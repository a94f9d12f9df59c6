// SPDX-License-Identifier: Apache-2.0
#include "base/loop.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "base/interrupt.hpp"

namespace base {

namespace {

thread_local Loop* currentLoop = nullptr;

// Makes `loop` this thread's current one while it runs, and restores the one before.
class CurrentLoop {
 public:
  explicit CurrentLoop(Loop* loop) : previous_(std::exchange(currentLoop, loop)) {}
  CurrentLoop(const CurrentLoop&) = delete;
  CurrentLoop& operator=(const CurrentLoop&) = delete;
  ~CurrentLoop() { currentLoop = previous_; }

 private:
  Loop* previous_;
};

}  // namespace

Loop::Loop() = default;
Loop::~Loop() = default;

Loop* Loop::current() {
  return currentLoop;
}

void Loop::spawn(Task<void> task) {
  tasks_.push_back(std::move(task));
}

bool Loop::SocketWait::await_ready() noexcept {
  // Once the run is interrupted no wait begins, as waitForSocket returns at once.
  if (interruptSignal() == 0)
    return false;
  outcome = Wake::kInterrupted;
  return true;
}

void Loop::SocketWait::await_suspend(std::coroutine_handle<> handle) {
  waiting = handle;
  loop.enter(*this);
}

void Loop::enter(SocketWait& wait) {
  waiting_.insert(&wait);
  if (wait.socket != kNoSocket)
    sockets_.watch(wait.socket, wait.ready != Ready::kToWrite, wait.ready != Ready::kToRead, &wait);
  if (wait.timeoutMs >= 0) {
    wait.timer = timers_.emplace(Clock::now() + std::chrono::milliseconds(wait.timeoutMs), &wait);
    wait.timed = true;
  }
}

// Ends `wait` with `outcome`; its task is resumed from `resume` once the loop has looked at
// everything that woke.
void Loop::finish(SocketWait& wait, Wake outcome, std::vector<std::coroutine_handle<>>& resume) {
  if (waiting_.erase(&wait) == 0)
    return;
  wait.outcome = outcome;
  if (wait.socket != kNoSocket)
    sockets_.watch(wait.socket, false, false, nullptr);
  if (wait.timed)
    timers_.erase(wait.timer);
  wait.timed = false;
  resume.push_back(wait.waiting);
}

int Loop::msToNextTimer() const {
  if (timers_.empty())
    return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, int64_t{1} << 30));
}

// One wait over every socket; resumes the tasks whose wait ended.
void Loop::pollOnce() {
  std::vector<std::coroutine_handle<>> resume;
  Wake woke = sockets_.wait(msToNextTimer(), events_);
  if (woke == Wake::kInterrupted)
    for (SocketWait* wait : std::vector<SocketWait*>(waiting_.begin(), waiting_.end()))
      finish(*wait, Wake::kInterrupted, resume);
  for (const SocketSet::Event& event : events_) {
    auto* wait = static_cast<SocketWait*>(const_cast<void*>(event.key));
    bool ready = wait->ready == Ready::kToRead    ? event.readable
                 : wait->ready == Ready::kToWrite ? event.writable
                                                  : event.readable || event.writable;
    if (ready)
      finish(*wait, Wake::kReady, resume);
  }
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now)
    finish(*timers_.begin()->second, Wake::kTimedOut, resume);
  for (std::coroutine_handle<> handle : resume)
    handle.resume();
}

void Loop::run() {
  CurrentLoop current(this);
  for (const Task<void>& task : tasks_)
    task.resume();
  while (!waiting_.empty())
    pollOnce();
  // Every task is done: what is not waiting has returned, since a task runs until it waits.
  std::exception_ptr first;
  for (Task<void>& task : tasks_) {
    try {
      task.result();
    } catch (...) {
      if (!first)
        first = std::current_exception();
    }
  }
  tasks_.clear();
  if (first)
    std::rethrow_exception(first);
}

Loop::SocketWait waitFor(SocketHandle socket, Ready ready, int timeoutMs) {
  return Loop::current()->wait(socket, ready, timeoutMs);
}

Loop::SocketWait sleepFor(int ms) {
  return Loop::current()->wait(kNoSocket, Ready::kToRead, std::max(ms, 0));
}

void detail::runSingle(Task<void> task) {
  Loop loop;
  loop.spawn(std::move(task));
  loop.run();
}

size_t loopsPerProcess() {
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Runs `tasks` on a loop of this thread's own; what escaped a task lands in `thrown`.
void runTasks(std::vector<Task<void>>& tasks, std::exception_ptr& thrown) noexcept {
  try {
    Loop loop;
    for (Task<void>& task : tasks)
      loop.spawn(std::move(task));
    tasks.clear();
    loop.run();
  } catch (...) {
    thrown = std::current_exception();
  }
}

}  // namespace

void runOnLoops(std::vector<Task<void>> tasks, size_t loops) {
  loops = std::clamp<size_t>(loops, 1, std::max<size_t>(tasks.size(), 1));
  std::vector<std::vector<Task<void>>> shares(loops);
  for (size_t i = 0; i < tasks.size(); ++i)
    shares[i % loops].push_back(std::move(tasks[i]));
  tasks.clear();

  std::vector<std::exception_ptr> thrown(loops);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops; ++i) {
    try {
      threads.emplace_back(runTasks, std::ref(shares[i]), std::ref(thrown[i]));
    } catch (...) {
      // No thread for this share: this thread's loop takes it on.
      for (Task<void>& task : shares[i])
        shares[0].push_back(std::move(task));
      shares[i].clear();
    }
  }
  runTasks(shares[0], thrown[0]);
  for (std::thread& thread : threads)
    thread.join();
  for (const std::exception_ptr& e : thrown)
    if (e)
      std::rethrow_exception(e);
}

}  // namespace base
