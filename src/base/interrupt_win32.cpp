// SPDX-License-Identifier: Apache-2.0
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <csignal>

#include "base/interrupt.hpp"
#include "base/interrupt_os.hpp"
#include "base/win32.hpp"

namespace base {
namespace {

// Runs on a thread of its own that the console starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  // A second event takes the default action, which ends the process.
  if (os::interruptedBy.load() != 0)
    return FALSE;
  os::markInterrupted(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}

}  // namespace

void os::sendWakeUp(SocketHandle writer) {
  char byte = 1;
  ::send(writer, &byte, 1, 0);
}

void installInterruptHandlers() {
  if (os::wakeRead.load() == kNoSocket) {
    UniqueSocket reader, writer;
    if (loopbackPair(reader, writer)) {
      os::wakeWrite = writer.release();
      os::wakeRead = reader.release();
    }
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void requestInterrupt(int signal) {
  os::markInterrupted(signal);
}

}  // namespace base
