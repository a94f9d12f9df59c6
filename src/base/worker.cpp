// SPDX-License-Identifier: Apache-2.0
#include "base/worker.hpp"

#include <string>
#include <system_error>

#include "base/file.hpp"

namespace base {

Result<std::unique_ptr<Worker>> Worker::start(std::string_view what) {
  try {
    // Worker(Token) is public, but Token is private, so only start can build a Worker. A thread
    // that cannot be created shows up here as std::system_error from the std::thread member.
    return std::make_unique<Worker>(Token{});
  } catch (const std::system_error& e) {
    return Error("cannot start a thread for " + std::string(what) + ": " + lowerFirst(e.what()));
  }
}

Worker::Worker(Token) : thread_([this] { serve(); }) {}

Worker::~Worker() {
  {
    std::lock_guard lock(mutex_);
    // Setting this under the mutex stops serve from testing its wait predicate, finding it false,
    // and then sleeping through the notify below.
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

Task<void> Worker::hand(std::function<void()> call) {
  Job job;
  job.call = std::move(call);
  auto give = [this, &job](Loop::Parked& parked) noexcept {
    job.parked = &parked;
    {
      std::lock_guard lock(mutex_);
      (last_ != nullptr ? last_->next : first_) = &job;
      last_ = &job;
    }
    wake_.notify_one();
  };
  HandOff handOff(give);
  co_await handOff;
  // The worker thread stored any exception before it resumed this task, so `thrown` is read only
  // after the call has ended.
  if (job.thrown)
    std::rethrow_exception(job.thrown);
}

void Worker::serve() noexcept {
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return first_ != nullptr || stopping_; });
      if (first_ == nullptr)
        return;
      job = first_;
      first_ = job->next;
      if (first_ == nullptr)
        last_ = nullptr;
    }
    try {
      job->call();
    } catch (...) {
      job->thrown = std::current_exception();
    }
    // The job lives in the parked task's frame: it may be gone once this returns.
    job->parked->resume();
  }
}

}  // namespace base
