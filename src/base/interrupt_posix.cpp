// SPDX-License-Identifier: Apache-2.0
#include "base/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "base/interrupt_os.hpp"

namespace base {
namespace {

// Closes the pipe when the program ends, so no descriptor outlives it; a signal that comes
// later finds no pipe to write to.
struct ClosePipeAtExit {
  ~ClosePipeAtExit() {
    for (std::atomic<SocketHandle>* end : {&os::wakeWrite, &os::wakeRead})
      if (SocketHandle fd = end->exchange(kNoSocket); fd != kNoSocket)
        ::close(fd);
  }
} closePipeAtExit;

void onSignal(int signal) {
  // From now on either signal takes its default action and ends the process.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  os::markInterrupted(signal);
}

}  // namespace

void os::sendWakeUp(SocketHandle writer) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(writer, &byte, 1);
}

void installInterruptHandlers() {
  if (os::wakeRead.load() == kNoSocket) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      os::wakeRead = fds[0];
      os::wakeWrite = fds[1];
    }
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void requestInterrupt(int signal) {
  onSignal(signal);
}

}  // namespace base
