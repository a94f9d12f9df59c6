#include "base/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace base {
namespace {

std::atomic<int> interruptedBy{0};
// The pipe's read end turns readable when the write end has a byte; nothing ever reads it.
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};

// Closes the pipe when the program ends, so no descriptor outlives it; a signal that comes
// later finds no pipe to write to.
struct ClosePipeAtExit {
  ~ClosePipeAtExit() {
    for (std::atomic<int>* end : {&wakeWrite, &wakeRead})
      if (int fd = end->exchange(-1); fd >= 0)
        ::close(fd);
  }
} closePipeAtExit;

void onSignal(int signal) {
  // From now on either signal takes its default action and ends the process.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  int expected = 0;
  interruptedBy.compare_exchange_strong(expected, signal);
  if (int fd = wakeWrite.load(); fd >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
}

}  // namespace

void installInterruptHandlers() {
  if (wakeRead < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead = fds[0];
      wakeWrite = fds[1];
    }
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int interruptSignal() {
  return interruptedBy.load();
}

SocketHandle interruptHandle() {
  return wakeRead;
}

void requestInterrupt(int signal) {
  onSignal(signal);
}

}  // namespace base
