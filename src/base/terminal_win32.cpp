// SPDX-License-Identifier: Apache-2.0
// clang-format off
#include <windows.h>
// clang-format on

#include <array>
#include <string>

#include "base/interrupt.hpp"
#include "base/terminal.hpp"
#include "base/win32.hpp"

namespace base {

// Closes each handle that opened; copying is deleted so none is closed twice.
struct Terminal::Device {
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE out = INVALID_HANDLE_VALUE;
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    for (HANDLE h : {in, out})
      if (h != INVALID_HANDLE_VALUE)
        ::CloseHandle(h);
  }
};

namespace {

// Opens an existing console buffer by name, shared for reading and writing.
HANDLE openConsole(const wchar_t* name) {
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// Echo stays off while it lives; Ctrl-C still reaches the interrupt handler.
class EchoOff {
 public:
  // If GetConsoleMode fails, saved_ is false and the mode is left alone on both ends.
  explicit EchoOff(HANDLE in) : in_(in), saved_(::GetConsoleMode(in, &old_) != 0) {
    if (saved_) {
      // Line input makes ReadConsoleW return whole lines, and processed input keeps Ctrl-C a
      // signal rather than a typed key; the flush drops keys typed before the prompt.
      DWORD quiet = (old_ | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT;
      ::FlushConsoleInputBuffer(in_);
      ::SetConsoleMode(in_, quiet);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (saved_)
      ::SetConsoleMode(in_, old_);
  }

 private:
  HANDLE in_;
  DWORD old_ = 0;
  bool saved_;
};

// Appends `wide` to `line` as UTF-8; what does not fit is dropped.
void appendUtf8(Secret& line, const wchar_t* wide, int count) {
  std::array<char, 4 * 256> bytes{};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, count, bytes.data(),
                                static_cast<int>(bytes.size()), nullptr, nullptr);
  for (int i = 0; i < n; ++i)
    (void)line.append(bytes[static_cast<size_t>(i)]);
  wipeBytes(bytes.data(), bytes.size());
}

// Reads pieces of up to 256 UTF-16 units until one holds a line end or a read returns nothing: a
// 300-character answer takes one full piece, then 44 characters plus CR LF, where end is 44 and
// got is 46.
Result<Secret> readLine(HANDLE in) {
  Secret line(kMaxHiddenAnswer);
  std::array<wchar_t, 256> buffer{};
  for (;;) {
    DWORD got = 0;
    BOOL ok = ::ReadConsoleW(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
    // Checked before ok, so a read cut short by Ctrl-C reports an interruption rather than a
    // console error.
    if (interruptSignal() != 0) {
      wipeBytes(buffer.data(), sizeof buffer);
      return Error("interrupted");
    }
    if (!ok) {
      wipeBytes(buffer.data(), sizeof buffer);
      return Error("read the console: " + windowsErrorText(::GetLastError()));
    }
    DWORD end = 0;
    while (end < got && buffer[end] != L'\r' && buffer[end] != L'\n')
      ++end;
    appendUtf8(line, buffer.data(), static_cast<int>(end));
    wipeBytes(buffer.data(), sizeof buffer);
    if (got == 0 || end < got)
      return line;
  }
}

}  // namespace

// GetConsoleMode succeeds only on console input; on an early return the Device destructor closes
// whatever opened.
std::unique_ptr<Terminal> Terminal::open() {
  auto device = std::make_unique<Device>();
  device->in = openConsole(L"CONIN$");
  device->out = openConsole(L"CONOUT$");
  DWORD mode = 0;
  if (device->in == INVALID_HANDLE_VALUE || device->out == INVALID_HANDLE_VALUE ||
      ::GetConsoleMode(device->in, &mode) == 0)
    return nullptr;
  return std::make_unique<Terminal>(std::move(device));
}

Terminal::Terminal(std::unique_ptr<Device> device) : device_(std::move(device)) {}

Terminal::~Terminal() = default;

// A short or failed write is not retried.
void Terminal::say(std::string_view text) {
  std::wstring wide = widen(text);
  DWORD written = 0;
  ::WriteConsoleW(device_->out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

// The placeholder error is always replaced by readLine's result; the inner scope restores echo
// before the newline is written.
Result<Secret> Terminal::askHidden(std::string_view prompt) {
  Result<Secret> answer = Error("");
  {
    EchoOff quiet(device_->in);
    say(prompt);
    answer = readLine(device_->in);
  }
  // The user's Enter was not echoed.
  say("\n");
  return answer;
}

}  // namespace base
