#pragma once

#include <cstdint>
#include <string>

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

/// What waitForSocket saw.
enum class Wake { kReady, kTimedOut, kInterrupted };

/// What a wait on a socket waits for.
enum class Ready { kToRead, kToReadOrWrite, kToWrite };

/// Waits until `socket` is ready as `ready` asks (kToWrite: a connect has ended), `timeoutMs`
/// passes (-1: no bound) or the run is interrupted, whichever comes first. `socket` may be
/// kNoSocket to wait for the interrupt alone.
Wake waitForSocket(SocketHandle socket, Ready ready, int timeoutMs);

}  // namespace base
