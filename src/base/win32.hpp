// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the Windows halves of the OS seam share. Windows speaks UTF-16; the program speaks UTF-8.

#include <string>
#include <string_view>

#include "base/socket.hpp"

namespace base {

/// `utf8` as UTF-16; an invalid byte becomes U+FFFD.
std::wstring widen(std::string_view utf8);

/// `utf16` as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

/// Windows' own text for error `code` (from GetLastError or WSAGetLastError), as a phrase of
/// our messages: first letter in lower case, no final period.
std::string windowsErrorText(unsigned long code);

/// A socket listening on 127.0.0.1 at a port the system picked, and that port; kNoSocket and
/// 0 when none can be had.
struct LoopbackListener {
  UniqueSocket socket;
  int port = 0;
};
LoopbackListener listenOnLoopback(int backlog);

/// Both ends of a fresh loopback connection (`reader` the accepted one), or false. Windows
/// polls sockets only, so what must turn readable on demand is one of these.
bool loopbackPair(UniqueSocket& reader, UniqueSocket& writer);

}  // namespace base
