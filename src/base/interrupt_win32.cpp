// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <csignal>

#include "base/interrupt.hpp"

namespace base {
namespace {

std::atomic<int> interruptedBy{0};
// Windows polls sockets only, so the wake-up is a loopback connection: a byte sent on one end
// makes the other readable, and nothing ever reads it.
std::atomic<SocketHandle> wakeRead{kNoSocket};
std::atomic<SocketHandle> wakeWrite{kNoSocket};

void markInterrupted(int signal) {
  int expected = 0;
  interruptedBy.compare_exchange_strong(expected, signal);
  if (SocketHandle writer = wakeWrite.load(); writer != kNoSocket) {
    char byte = 1;
    ::send(writer, &byte, 1, 0);
  }
}

// Runs on a thread of its own that the console starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  // A second event takes the default action, which ends the process.
  if (interruptedBy.load() != 0)
    return FALSE;
  markInterrupted(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}

}  // namespace

void installInterruptHandlers() {
  if (wakeRead.load() == kNoSocket) {
    if (auto pair = socketPair()) {
      wakeWrite = pair->second.release();
      wakeRead = pair->first.release();
    }
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int interruptSignal() {
  return interruptedBy.load();
}

SocketHandle interruptHandle() {
  return wakeRead;
}

void requestInterrupt(int signal) {
  markInterrupted(signal);
}

}  // namespace base
