// SPDX-License-Identifier: Apache-2.0
#include "base/socket.hpp"

#include "base/interrupt.hpp"
#include "base/socket_os.hpp"

namespace base {

Wake waitForSocket(SocketHandle socket, Ready ready, int timeoutMs) {
  if (interruptSignal() != 0)
    return Wake::kInterrupted;
  int woke = os::pollBesideInterrupt(socket, ready, timeoutMs);
  // The interrupt's handle turns readable only after the run is marked interrupted.
  if (interruptSignal() != 0)
    return Wake::kInterrupted;
  // A poll that failed counts as a wake-up: the caller's next step finds the fault.
  return woke == 0 ? Wake::kTimedOut : Wake::kReady;
}

}  // namespace base
