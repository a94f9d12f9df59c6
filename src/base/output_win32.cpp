// SPDX-License-Identifier: Apache-2.0
// clang-format off
#include <windows.h>
#include <io.h>
// clang-format on

#include <algorithm>
#include <string>

#include "base/output.hpp"
#include "base/win32.hpp"

namespace base {

bool isTerminal(int fd) {
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
}

bool enableColor(int fd) {
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode))
    return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {

// Gathers this many bytes before a WriteFile, so a report of many small pieces costs few calls.
constexpr size_t kChunk = 65536;
// WriteConsoleW's buffer is limited on older consoles; UTF-16 units per call.
constexpr size_t kConsoleChunk = 8192;

bool writeAll(HANDLE handle, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(handle, bytes.data(), size, &written, nullptr)) {
      error = static_cast<int>(GetLastError());
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool writeConsole(HANDLE handle, std::wstring_view text, int& error) {
  while (!text.empty()) {
    size_t size = std::min(text.size(), kConsoleChunk);
    // A surrogate pair is never split between two calls.
    if (size < text.size() && IS_HIGH_SURROGATE(text[size - 1]))
      --size;
    DWORD written = 0;
    if (!WriteConsoleW(handle, text.data(), static_cast<DWORD>(size), &written, nullptr)) {
      error = static_cast<int>(GetLastError());
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

void FdOutput::writeLocked(std::span<const std::string_view> pieces) {
  if (error_ != 0)
    return;
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16; the whole text is converted at once, so no character is cut.
    std::string text;
    for (std::string_view piece : pieces)
      text += piece;
    writeConsole(handle, widen(text), error_);
    return;
  }
  std::string chunk;
  for (std::string_view piece : pieces) {
    if (chunk.size() + piece.size() > kChunk) {
      if (!writeAll(handle, chunk, error_))
        return;
      chunk.clear();
    }
    if (piece.size() > kChunk) {
      if (!writeAll(handle, piece, error_))
        return;
    } else {
      chunk += piece;
    }
  }
  writeAll(handle, chunk, error_);
}

std::string FdOutput::describeError(int error) {
  switch (static_cast<DWORD>(error)) {
    // Windows says "no data" for a pipe whose reader has gone; Wine says "not connected".
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return "broken pipe";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    default:
      return windowsErrorText(static_cast<unsigned long>(error));
  }
}

}  // namespace base
