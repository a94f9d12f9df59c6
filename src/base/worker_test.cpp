// SPDX-License-Identifier: Apache-2.0
#include "base/worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Hands the worker a call that blocks its thread for `blockMs`, noting when it came back.
Task<void> blockOnWorker(Worker& worker, int blockMs, std::vector<std::string>& log) {
  // The call returns the id of the thread it ran on, which the task then compares with the thread
  // it resumes on.
  const auto thread = co_await worker.run([blockMs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
    return std::this_thread::get_id();
  });
  log.push_back(thread == std::this_thread::get_id() ? "blocked the loop" : "worker done");
}

Task<void> tick(int ms, std::vector<std::string>& log) {
  co_await sleepFor(ms);
  log.push_back("tick");
}

TEST(Worker, ABlockingCallHoldsUpOnlyItsTask) {
  auto worker = Worker::start("the test");
  ASSERT_TRUE(worker);
  std::vector<std::string> log;
  std::vector<Task<void>> tasks;
  tasks.push_back(blockOnWorker(**worker, 400, log));
  tasks.push_back(tick(20, log));
  // The 20 ms tick can log before the 400 ms call returns only if the loop kept running tick while
  // blockOnWorker was parked.
  runOnLoops(std::move(tasks), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"tick", "worker done"}));
}

Task<std::string> both(Worker& worker) {
  std::string order;
  co_await worker.run([&order] { order += "a"; });
  const int n = co_await worker.run([&order] {
    order += "b";
    return 7;
  });
  // Both calls come from one task and run one after the other on the same string: "a", then "b",
  // plus the returned 7, gives "ab7".
  co_return order + std::to_string(n);
}

Task<void> throwing(Worker& worker) {
  // The lambda is declared to return int, so run takes its value path. The throw leaves `result`
  // empty, and hand rethrows before `result` is read.
  co_await worker.run([]() -> int { throw std::runtime_error("broken"); });
}

TEST(Worker, ResultsAndWhatACallThrowsComeBackToTheTask) {
  auto worker = Worker::start("the test");
  ASSERT_TRUE(worker);
  EXPECT_EQ(runBlocking(both(**worker)), "ab7");
  EXPECT_THROW(runBlocking(throwing(**worker)), std::runtime_error);
  // The worker serves on after a call that threw.
  EXPECT_EQ(runBlocking(both(**worker)), "ab7");
}

}  // namespace
}  // namespace base
