// SPDX-License-Identifier: Apache-2.0
#include "base/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/interrupt.hpp"
#include "base/socket_pair_fixture.hpp"

namespace base {
namespace {

Task<int> answer(int value) {
  co_return value;
}

// Each level awaits the next, and each result comes back through every level.
Task<int> depth(int levels) {
  if (levels == 0)
    co_return 0;
  const int below = co_await depth(levels - 1);
  co_return 1 + below;
}

TEST(Task, ResultsComeBackThroughRunBlockingAndChainsOfAwaits) {
  EXPECT_EQ(runBlocking(answer(42)), 42);
  EXPECT_EQ(runBlocking(depth(1000)), 1000);
}

Task<void> fails() {
  co_await sleepFor(1);
  throw std::runtime_error("broken");
}

TEST(Task, WhatATaskThrowsReachesItsCaller) {
  EXPECT_THROW(runBlocking(fails()), std::runtime_error);
}

// Reads one message of `size` bytes from `socket`, waiting as often as it must.
Task<std::string> receiveAll(SocketHandle socket, size_t size, int timeoutMs) {
  std::string got;
  while (got.size() < size) {
    char buffer[64];
    Transfer t = receiveSome(socket, buffer, sizeof buffer);
    if (t.status == Io::kDone) {
      got.append(buffer, t.bytes);
      continue;
    }
    if (t.status != Io::kWouldBlock)
      break;
    const Wake woke = co_await waitFor(socket, Ready::kToRead, timeoutMs);
    if (woke != Wake::kReady)
      co_return "timed out after " + got;
  }
  co_return got;
}

TEST(Loop, AWaitEndsWhenTheSocketIsReadyOrItsTimeHasPassed) {
  Pair ready, silent;
  ASSERT_EQ(sendSome(ready.b.get(), "ping", 4).status, Io::kDone);
  EXPECT_EQ(runBlocking(receiveAll(ready.a.get(), 4, 5000)), "ping");
  auto started = Loop::Clock::now();
  EXPECT_EQ(runBlocking(receiveAll(silent.a.get(), 4, 50)), "timed out after ");
  EXPECT_GE(Loop::Clock::now() - started, std::chrono::milliseconds(50));
}

// Two tasks on one loop, each waiting for what the other sends: they can only finish if a wait
// lets the other task run.
Task<void> relay(SocketHandle in, SocketHandle out, bool first, std::vector<std::string>& log,
                 std::string name) {
  if (first)
    sendSome(out, "x", 1);
  std::string got = co_await receiveAll(in, 1, 5000);
  log.push_back(name + " got " + got);
  if (!first)
    sendSome(out, "y", 1);
}

TEST(Loop, AWaitingTaskLetsTheOthersRun) {
  Pair ab, ba;
  std::vector<std::string> log;
  Loop loop;
  // The second task waits first, for the first one's byte, which comes only after the first
  // task itself has started.
  loop.spawn(relay(ab.b.get(), ba.a.get(), false, log, "second"));
  loop.spawn(relay(ba.b.get(), ab.a.get(), true, log, "first"));
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"second got x", "first got y"}));
}

// Many tasks over a few loops: each echoes through its own pair of sockets.
Task<void> echo(SocketHandle socket, std::atomic<int>& done, std::set<std::thread::id>& threads,
                std::mutex& mutex) {
  co_await sleepFor(1);
  std::string got = co_await receiveAll(socket, 5, 5000);
  if (got == "hello")
    ++done;
  std::lock_guard lock(mutex);
  threads.insert(std::this_thread::get_id());
}

TEST(Loop, RunOnLoopsRunsEveryTaskAcrossItsThreads) {
  constexpr int kTasks = 300;
  std::vector<Pair> pairs(kTasks);
  std::atomic<int> done = 0;
  std::set<std::thread::id> threads;
  std::mutex mutex;
  std::vector<Task<void>> tasks;
  for (Pair& pair : pairs)
    tasks.push_back(echo(pair.a.get(), done, threads, mutex));
  std::thread writer([&] {
    for (Pair& pair : pairs)
      sendSome(pair.b.get(), "hello", 5);
  });
  runOnLoops(std::move(tasks), 3);
  writer.join();
  EXPECT_EQ(done, kTasks);
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Loop, RunOnLoopsRethrowsOnceEveryTaskHasEnded) {
  std::atomic<int> ended = 0;
  auto counted = [](std::atomic<int>& count) -> Task<void> {
    co_await sleepFor(20);
    ++count;
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(fails());
  for (int i = 0; i < 4; ++i)
    tasks.push_back(counted(ended));
  EXPECT_THROW(runOnLoops(std::move(tasks), 2), std::runtime_error);
  EXPECT_EQ(ended, 4);
}

// A task that parks until another thread hands it a value.
Task<void> awaitHandOff(std::atomic<Loop::Parked*>& slot, int& value, std::vector<int>& log) {
  auto give = [&slot](Loop::Parked& parked) noexcept { slot = &parked; };
  HandOff handOff(give);
  co_await handOff;
  log.push_back(value);
}

// A parked task keeps its loop running, with nothing else to wait for, until another thread
// resumes it; parked tasks resume in the order they were handed back.
TEST(Loop, AParkedTaskIsResumedFromAnotherThread) {
  std::atomic<Loop::Parked*> first = nullptr, second = nullptr;
  int one = 0, two = 0;
  std::vector<int> log;
  std::thread helper([&] {
    while (first == nullptr || second == nullptr)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    two = 2;
    second.load()->resume();
    one = 1;
    first.load()->resume();
  });
  Loop loop;
  loop.spawn(awaitHandOff(first, one, log));
  loop.spawn(awaitHandOff(second, two, log));
  loop.run();
  helper.join();
  EXPECT_EQ(log, (std::vector<int>{2, 1}));
}

// Waits on a group of sockets until `rounds` of reports, logging what each wait saw.
Task<void> serveGroup(std::vector<Pair>& pairs, int rounds, std::vector<std::string>& log) {
  Loop::SocketGroup group(*Loop::current());
  for (Pair& pair : pairs)
    group.watch(pair.a.get(), true, false, &pair);
  std::vector<SocketSet::Event> ready;
  for (int i = 0; i < rounds; ++i) {
    const Wake woke = co_await group.wait(200);
    group.takeReady(ready);
    std::set<std::ptrdiff_t> indexes;  // in order, whatever order the system reports them in
    for (const SocketSet::Event& event : ready) {
      auto* pair = static_cast<Pair*>(const_cast<void*>(event.key));
      indexes.insert(pair - pairs.data());
      char byte;
      (void)receiveSome(pair->a.get(), &byte, 1);
      // A socket answered once is waited for no more.
      group.watch(pair->a.get(), false, false, pair);
    }
    std::string seen = woke == Wake::kTimedOut ? "timed out:" : "ready:";
    for (std::ptrdiff_t index : indexes)
      seen += " " + std::to_string(index);
    log.push_back(seen);
  }
}

Task<void> sendAfter(int ms, SocketHandle socket) {
  co_await sleepFor(ms);
  (void)sendSome(socket, "x", 1);
}

// One wait reports every socket of a group that is ready, the sockets stay watched between
// waits, and a socket left out is reported no more.
TEST(Loop, AGroupWaitReportsEveryReadySocket) {
  std::vector<Pair> pairs(3);
  (void)sendSome(pairs[0].b.get(), "x", 1);
  (void)sendSome(pairs[2].b.get(), "x", 1);
  std::vector<std::string> log;
  Loop loop;
  loop.spawn(serveGroup(pairs, 3, log));
  loop.spawn(sendAfter(50, pairs[1].b.get()));
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"ready: 0 2", "ready: 1", "timed out:"}));
}

#ifndef _WIN32
Task<void> waitTwice(SocketHandle socket, std::vector<Wake>& log) {
  for (int i = 0; i < 2; ++i) {
    const Wake woke = co_await waitFor(socket, Ready::kToRead, -1);
    log.push_back(woke);
  }
}

Task<void> interruptSoon() {
  co_await sleepFor(20);
  requestInterrupt(SIGINT);
}

// True when two tasks' waits all ended with the interrupt.
bool interruptEndsEveryWait() {
  installInterruptHandlers();
  Pair one, two;
  std::vector<Wake> seen;
  Loop loop;
  loop.spawn(waitTwice(one.a.get(), seen));
  loop.spawn(waitTwice(two.a.get(), seen));
  loop.spawn(interruptSoon());
  loop.run();
  return seen == std::vector<Wake>(4, Wake::kInterrupted);
}

// The interrupt ends every wait of every task at once, and no wait begins after it.
TEST(Loop, TheInterruptEndsEveryWait) {
  EXPECT_EXIT(std::exit(interruptEndsEveryWait() ? 0 : 1), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace base
