// SPDX-License-Identifier: Apache-2.0
#pragma once

// The operating system's half of waitForSocket: the poll itself.

#include "base/socket.hpp"

namespace base::os {

/// Polls `socket` (none when kNoSocket) for what `ready` asks, and interruptHandle() for
/// reading, for up to `timeoutMs` (-1: no bound): how many woke, 0 when the time passed first,
/// negative when the poll failed. A signal that interrupts the poll before the run is
/// interrupted does not end it.
int pollBesideInterrupt(SocketHandle socket, Ready ready, int timeoutMs);

}  // namespace base::os
