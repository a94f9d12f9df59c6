// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "base/socket.hpp"

namespace base {

/// Arms Ctrl-C and termination (SIGINT and SIGTERM; on Windows, the console's Ctrl-C,
/// Ctrl-Break and close events): the first one marks the run interrupted and leaves the process
/// running so it can report; a second one ends the process at once.
void installInterruptHandlers();

/// The signal that interrupted the run (SIGINT or SIGTERM), or 0 while nothing has.
int interruptSignal();

/// Something that turns readable, and stays readable, once the run is interrupted: a pipe's
/// read end on POSIX, one end of a loopback connection on Windows, where only sockets can be
/// polled. kNoSocket until the handlers are installed. waitForSocket polls it beside its socket,
/// so an interrupted run stops waiting at once.
SocketHandle interruptHandle();

/// Marks the run interrupted by `signal`, as the handler does.
void requestInterrupt(int signal);

}  // namespace base
