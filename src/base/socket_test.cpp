// SPDX-License-Identifier: Apache-2.0
#include "base/socket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/socket_pair_fixture.hpp"

namespace base {
namespace {

std::string receive(SocketHandle socket) {
  char buffer[64];
  Transfer t = receiveSome(socket, buffer, sizeof buffer);
  return t.status == Io::kDone ? std::string(buffer, t.bytes) : "";
}

// A set reports only what each socket is waited for, under its key, and keeps that between
// waits; a socket left out reports nothing, not even a hang-up.
TEST(SocketSet, ReportsWhatEachSocketIsWaitedFor) {
  Pair one, two;
  SocketSet set;
  ASSERT_TRUE(set.ok());
  std::vector<SocketSet::Event> ready;
  int keyOne = 1, keyTwo = 2;
  set.watch(one.a.get(), true, false, &keyOne);
  set.watch(two.a.get(), true, false, &keyTwo);
  EXPECT_EQ(set.wait(20, ready), Wake::kTimedOut);
  EXPECT_TRUE(ready.empty());

  ASSERT_EQ(sendSome(two.b.get(), "abc", 3).bytes, 3u);
  ASSERT_EQ(set.wait(1000, ready), Wake::kReady);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].key, &keyTwo);
  EXPECT_TRUE(ready[0].readable);
  // Still ready until read: the set keeps its watch from one wait to the next.
  ASSERT_EQ(set.wait(1000, ready), Wake::kReady);
  EXPECT_EQ(receive(two.a.get()), "abc");
  EXPECT_EQ(set.wait(20, ready), Wake::kTimedOut);

  set.watch(one.a.get(), false, true, &keyOne);
  ASSERT_EQ(set.wait(1000, ready), Wake::kReady);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].key, &keyOne);
  EXPECT_TRUE(ready[0].writable);

  set.watch(one.a.get(), false, false, &keyOne);
  two.b = UniqueSocket();
  ASSERT_EQ(set.wait(1000, ready), Wake::kReady);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].key, &keyTwo);
  EXPECT_TRUE(ready[0].readable && ready[0].writable);
  set.watch(two.a.get(), false, false, &keyTwo);
  EXPECT_EQ(set.wait(20, ready), Wake::kTimedOut);
}

// Transfers never wait: nothing to read would block, a half-close reads as the end, and a peer
// that has gone fails a send rather than raising a signal.
TEST(SocketPair, TransfersNeverWait) {
  Pair p;
  char byte;
  EXPECT_EQ(receiveSome(p.a.get(), &byte, 1).status, Io::kWouldBlock);
  shutdownSending(p.b.get());
  EXPECT_EQ(receiveSome(p.a.get(), &byte, 1).status, Io::kEnd);
  EXPECT_EQ(sendSome(p.a.get(), "x", 1).status, Io::kDone);
  p.b = UniqueSocket();
  Transfer t = sendSome(p.a.get(), "x", 1);
  for (int i = 0; i < 3 && t.status == Io::kDone; ++i)
    t = sendSome(p.a.get(), "x", 1);
  EXPECT_EQ(t.status, Io::kFailed);
}

}  // namespace
}  // namespace base
