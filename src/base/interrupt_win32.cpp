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

// Both ends of a fresh loopback connection, or false.
bool connectedPair(SocketHandle& reader, SocketHandle& writer) {
  UniqueSocket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if (listener.get() == kNoSocket || ::bind(listener.get(), raw, size) != 0 ||
      ::listen(listener.get(), 1) != 0 || ::getsockname(listener.get(), raw, &size) != 0)
    return false;
  UniqueSocket out(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (out.get() == kNoSocket || ::connect(out.get(), raw, size) != 0)
    return false;
  UniqueSocket in(::accept(listener.get(), nullptr, nullptr));
  if (in.get() == kNoSocket)
    return false;
  reader = in.release();
  writer = out.release();
  return true;
}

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
    SocketHandle reader = kNoSocket, writer = kNoSocket;
    if (connectedPair(reader, writer)) {
      wakeWrite = writer;
      wakeRead = reader;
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
