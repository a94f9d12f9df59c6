// SPDX-License-Identifier: Apache-2.0
#include "base/loop.hpp"

#include <algorithm>
#include <exception>
#include <new>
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
  if (interruptSignal() != 0) {
    outcome = Wake::kInterrupted;
    return true;
  }
  // A group's sockets stay watched between its waits: what turned ready meanwhile is taken now.
  if (group != nullptr && !group->ready_.empty()) {
    outcome = Wake::kReady;
    return true;
  }
  return false;
}

void Loop::SocketWait::arrived(const SocketSet::Event& event,
                               std::vector<std::coroutine_handle<>>& resume) {
  bool ok = ready == Ready::kToRead    ? event.readable
            : ready == Ready::kToWrite ? event.writable
                                       : event.readable || event.writable;
  if (ok)
    loop.finish(*this, Wake::kReady, resume);
}

// One socket of a group, in the loop's wait set under this record.
struct Loop::SocketGroup::Member final : Watcher {
  Member(SocketGroup& group, SocketHandle socket, const void* key)
      : group(group), socket(socket), key(key) {}
  void arrived(const SocketSet::Event& event,
               std::vector<std::coroutine_handle<>>& resume) override {
    group.ready_.push_back({key, event.readable, event.writable});
    if (group.waiting_ != nullptr)
      group.loop_.finish(*group.waiting_, Wake::kReady, resume);
  }
  SocketGroup& group;
  SocketHandle socket;
  const void* key;
};

Loop::SocketGroup::SocketGroup(Loop& loop) : loop_(loop) {}

Loop::SocketGroup::~SocketGroup() {
  for (const auto& [key, member] : members_)
    loop_.sockets_.watch(member->socket, false, false, nullptr);
}

void Loop::SocketGroup::watch(SocketHandle socket, bool read, bool write, const void* key) {
  auto found = members_.find(key);
  if (!read && !write) {
    if (found == members_.end())
      return;
    loop_.sockets_.watch(socket, false, false, nullptr);
    members_.erase(found);
    return;
  }
  if (found == members_.end())
    found = members_.emplace(key, std::make_unique<Member>(*this, socket, key)).first;
  const Watcher* watcher = found->second.get();
  loop_.sockets_.watch(socket, read, write, watcher);
}

Loop::SocketWait Loop::SocketGroup::wait(int timeoutMs) {
  return SocketWait(loop_, kNoSocket, Ready::kToRead, timeoutMs, this);
}

void Loop::SocketGroup::takeReady(std::vector<SocketSet::Event>& ready) {
  ready.clear();
  ready.swap(ready_);
}

void Loop::Parked::park(std::coroutine_handle<> handle) noexcept {
  loop_ = Loop::current();
  handle_ = handle;
  loop_->park();
}

void Loop::Parked::resume() noexcept {
  loop_->post(*this);
}

void Loop::park() noexcept {
  ++parked_;
  if (canBeWoken_ || !sockets_.ok())
    return;
  // Made when first needed: most loops never hand off. Other threads look at it only under
  // the lock, since one may still be handing back a task parked before it existed. Without it
  // (no descriptor, or no memory for the reason) the loop looks for handed-back tasks now and
  // then instead.
  try {
    if (auto pair = socketPair()) {
      sockets_.watch(pair->first.get(), true, false, &wakeRead_);
      std::lock_guard lock(postedMutex_);
      wakeRead_ = std::move(pair->first);
      wakeWrite_ = std::move(pair->second);
      canBeWoken_ = true;
    }
  } catch (const std::bad_alloc&) {
  }
}

void Loop::post(Parked& parked) noexcept {
  std::lock_guard lock(postedMutex_);
  bool first = posted_ == nullptr;
  parked.next_ = posted_;
  posted_ = &parked;
  // One byte wakes the loop for every post until it takes them; a full pair is no failure.
  if (first && canBeWoken_) {
    char byte = 1;
    (void)sendSome(wakeWrite_.get(), &byte, 1);
  }
}

void Loop::takePosted(std::vector<std::coroutine_handle<>>& resume) {
  if (parked_ == 0)
    return;
  Parked* taken = nullptr;
  {
    std::lock_guard lock(postedMutex_);
    taken = std::exchange(posted_, nullptr);
  }
  // The list is newest first; the tasks resume in the order they were handed back.
  size_t first = resume.size();
  for (; taken != nullptr; taken = taken->next_) {
    resume.push_back(taken->handle_);
    --parked_;
  }
  std::reverse(resume.begin() + static_cast<std::ptrdiff_t>(first), resume.end());
}

void Loop::SocketWait::await_suspend(std::coroutine_handle<> handle) {
  waiting = handle;
  loop.enter(*this);
}

void Loop::enter(SocketWait& wait) {
  waiting_.insert(&wait);
  const Watcher* watcher = &wait;
  if (wait.socket != kNoSocket)
    sockets_.watch(wait.socket, wait.ready != Ready::kToWrite, wait.ready != Ready::kToRead,
                   watcher);
  if (wait.group != nullptr)
    wait.group->waiting_ = &wait;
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
  if (wait.group != nullptr)
    wait.group->waiting_ = nullptr;
  if (wait.timed)
    timers_.erase(wait.timer);
  wait.timed = false;
  resume.push_back(wait.waiting);
}

int Loop::msToNextTimer() const {
  // A loop that cannot be woken looks for handed-back tasks now and then.
  constexpr int kLookForPostsMs = 10;
  const int bound = parked_ > 0 && !canBeWoken_ ? kLookForPostsMs : -1;
  if (timers_.empty())
    return bound;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
  const int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, int64_t{1} << 30));
  return bound < 0 ? ms : std::min(ms, bound);
}

// One wait over every socket; resumes the tasks whose wait ended.
void Loop::pollOnce() {
  std::vector<std::coroutine_handle<>> resume;
  Wake woke = sockets_.wait(msToNextTimer(), events_);
  if (woke == Wake::kInterrupted)
    for (SocketWait* wait : std::vector<SocketWait*>(waiting_.begin(), waiting_.end()))
      finish(*wait, Wake::kInterrupted, resume);
  for (const SocketSet::Event& event : events_) {
    if (event.key == &wakeRead_) {
      char drain[64];
      while (receiveSome(wakeRead_.get(), drain, sizeof drain).status == Io::kDone) {
      }
      continue;
    }
    static_cast<Watcher*>(const_cast<void*>(event.key))->arrived(event, resume);
  }
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now)
    finish(*timers_.begin()->second, Wake::kTimedOut, resume);
  takePosted(resume);
  for (std::coroutine_handle<> handle : resume)
    handle.resume();
}

void Loop::run() {
  CurrentLoop current(this);
  for (const Task<void>& task : tasks_)
    task.resume();
  while (!waiting_.empty() || parked_ > 0)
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
