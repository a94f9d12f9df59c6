// SPDX-License-Identifier: Apache-2.0
#pragma once

// The operating system's half of the interrupt: what arms it, and how the wake-up is sent. The
// state both halves keep lives in interrupt.cpp.

#include <atomic>

#include "base/socket.hpp"

namespace base::os {

/// The signal that interrupted the run, 0 while none has.
extern std::atomic<int> interruptedBy;
/// The wake-up's two ends: the one interruptHandle() gives, and the one a byte is sent on.
extern std::atomic<SocketHandle> wakeRead;
extern std::atomic<SocketHandle> wakeWrite;

/// Marks the run interrupted by `signal`, unless it already is, and sends the wake-up byte.
/// Safe in a signal handler.
void markInterrupted(int signal);

/// Sends one byte on the wake-up's writing end. Safe in a signal handler.
void sendWakeUp(SocketHandle writer);

}  // namespace base::os
