// SPDX-License-Identifier: Apache-2.0
#include "base/interrupt.hpp"

#include "base/interrupt_os.hpp"

namespace base {

std::atomic<int> os::interruptedBy{0};
// The reading end turns readable when the writing end has a byte; nothing ever reads it.
std::atomic<SocketHandle> os::wakeRead{kNoSocket};
std::atomic<SocketHandle> os::wakeWrite{kNoSocket};

void os::markInterrupted(int signal) {
  int expected = 0;
  interruptedBy.compare_exchange_strong(expected, signal);
  if (SocketHandle writer = wakeWrite.load(); writer != kNoSocket)
    sendWakeUp(writer);
}

int interruptSignal() {
  return os::interruptedBy.load();
}

SocketHandle interruptHandle() {
  return os::wakeRead.load();
}

}  // namespace base
