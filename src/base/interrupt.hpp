#pragma once

namespace base {

/// Arms SIGINT and SIGTERM: the first one marks the run interrupted and leaves the process
/// running so it can report; a second one ends the process at once.
void installInterruptHandlers();

/// The signal that interrupted the run (SIGINT or SIGTERM), or 0 while nothing has.
int interruptSignal();

/// A descriptor that turns readable, and stays readable, once the run is interrupted; -1
/// until the handlers are installed. Every wait on the network polls it beside its socket,
/// so an interrupted run stops waiting at once.
int interruptFd();

/// Marks the run interrupted by `signal`, as the handler does.
void requestInterrupt(int signal);

}  // namespace base
