// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

#include "base/unique_handle.hpp"

namespace base {

// A socket as the operating system names it: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

/// The value no socket has (-1 on POSIX, INVALID_SOCKET on Windows).
inline constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

/// Closes `socket`.
void closeSocket(SocketHandle socket);

/// Owns one socket and closes it once.
using UniqueSocket = UniqueHandle<SocketHandle, kNoSocket, closeSocket>;

/// Puts `socket` in non-blocking mode (again).
void setNonBlocking(SocketHandle socket);

/// Bytes that tell the connection on `socket` apart from any other open one (its device and
/// inode on POSIX, its two addresses on Windows); empty when `socket` names no socket. A
/// library that may close a socket handed to it leaves us a number the system may reuse: the
/// identity tells whether it still names our connection.
std::string socketIdentity(SocketHandle socket);

/// The last socket call's error code on this thread (errno, or WSAGetLastError()).
int lastSocketError();

/// A socket error code as a phrase of our messages ("connection refused"); Windows' codes get
/// the same texts as their POSIX namesakes, so messages read alike on both.
std::string socketErrorText(int code);

/// Both ends of a fresh connected byte stream, each non-blocking: a socketpair() on POSIX, a
/// loopback TCP connection on Windows (where only sockets can be polled).
Result<std::pair<UniqueSocket, UniqueSocket>> socketPair();

/// How a transfer that never waits went.
enum class Io { kDone, kWouldBlock, kEnd, kFailed };

struct Transfer {
  Io status;
  size_t bytes = 0;  // moved, with kDone
};

/// Reads up to `size` bytes that have arrived on `socket`; kEnd once the peer stopped sending.
Transfer receiveSome(SocketHandle socket, char* data, size_t size);

/// Sends up to `size` bytes on `socket`; a peer that has gone is kFailed, never a signal.
Transfer sendSome(SocketHandle socket, const char* data, size_t size);

/// Ends the sending half of `socket`: the peer reads the end of the stream.
void shutdownSending(SocketHandle socket);

/// What waitForSocket saw.
enum class Wake { kReady, kTimedOut, kInterrupted };

/// What a wait on a socket waits for.
enum class Ready { kToRead, kToReadOrWrite, kToWrite };

/// Waits until `socket` is ready as `ready` asks (kToWrite: a connect has ended), `timeoutMs`
/// passes (-1: no bound) or the run is interrupted, whichever comes first. `socket` may be
/// kNoSocket to wait for the interrupt alone.
Wake waitForSocket(SocketHandle socket, Ready ready, int timeoutMs);

/// Sockets waited on together, over and over: each keeps what it is waited for from one wait
/// to the next, so that a wait costs in proportion to the sockets that turned ready, not to
/// all of them (epoll on Linux; on Windows one WSAPoll over the set).
class SocketSet {
 public:
  /// What one socket turned ready for; an error or a hang-up counts as both, so the next
  /// transfer finds it.
  struct Event {
    const void* key;
    bool readable;
    bool writable;
  };

  SocketSet();
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;
  ~SocketSet();

  /// False when the system refused the set (no descriptor left for it); it then never waits.
  bool ok() const;

  /// From now on waits on `socket` for what `read` and `write` ask, reporting it under `key`;
  /// with neither, leaves it out. Every socket is left out before it is closed.
  void watch(SocketHandle socket, bool read, bool write, const void* key);

  /// As waitForSocket, for the whole set: until a socket is ready as asked, `timeoutMs` passes
  /// (-1: no bound) or the run is interrupted. `ready` receives the sockets that are.
  Wake wait(int timeoutMs, std::vector<Event>& ready);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base
