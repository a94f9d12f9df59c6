// SPDX-License-Identifier: Apache-2.0
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <fmt/format.h>
#include <algorithm>
#include <string>

#include "base/interrupt.hpp"
#include "base/win32.hpp"
#include "ssh/agent_os.hpp"

namespace ssh {
namespace {

// Where Windows' own OpenSSH agent (the ssh-agent service) listens.
constexpr const char* kOpenSshAgentPipe = R"(\\.\pipe\openssh-ssh-agent)";
// A pipe's waits cannot join a socket poll; they look for the interrupt this
// often.
constexpr DWORD kInterruptCheckMs = 100;

// The first call, with no buffer, gives the size including the NUL; a size of 0 or 1 means unset
// or empty. The second call gives the length without the NUL. Example: "abc" gives size 4 and
// length 3, then a resize to 3. A length at or past size means the value changed between the
// calls, and the result is empty.
std::string environmentValue(const wchar_t* name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1)
    return {};
  std::wstring value(size, L'\0');
  DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size)
    return {};
  value.resize(length);
  return base::narrow(value);
}

// With no deadline this gives INFINITE. Otherwise it gives the milliseconds left, rounded up and
// clamped to 0 through 2^30, so 0 means the deadline has passed.
DWORD msLeft(const AgentDeadline& until) {
  if (!until)
    return INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - AgentClock::now()).count();
  return static_cast<DWORD>(std::clamp<int64_t>(left, 0, int64_t{1} << 30));
}

// These codes mean the other end has gone, so failure reports them as a closed connection rather
// than a lost one.
bool pipeEnded(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

// A named pipe opened for overlapped transfers; each waits in short slices, so
// that the interrupt ends it.
class PipeStream final : public AgentStream {
 public:
  // Takes ownership of both handles and closes them in the destructor. Copying is deleted so that
  // no handle is closed twice.
  PipeStream(HANDLE pipe, HANDLE event, std::string name, int64_t seconds)
      : pipe_(pipe), event_(event), name_(std::move(name)), seconds_(seconds) {}
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  ~PipeStream() override {
    ::CloseHandle(pipe_);
    ::CloseHandle(event_);
  }

  base::Status write(const char* data, size_t size, const AgentDeadline& until) override {
    return transfer(const_cast<char*>(data), size, false, until);
  }
  base::Status read(char* data, size_t size, const AgentDeadline& until) override {
    return transfer(data, size, true, until);
  }

 private:
  base::Status transfer(char* data, size_t size, bool reading, const AgentDeadline& until) {
    while (size > 0) {
      // Each pass gets a fresh OVERLAPPED, and all of them share the stream's one manual-reset
      // event.
      OVERLAPPED overlapped{};
      overlapped.hEvent = event_;
      // Each pass moves at most 1 MiB, so the count fits a DWORD; the loop goes on with the rest.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1 << 20));
      BOOL done = reading ? ::ReadFile(pipe_, data, chunk, nullptr, &overlapped)
                          : ::WriteFile(pipe_, data, chunk, nullptr, &overlapped);
      if (!done && ::GetLastError() != ERROR_IO_PENDING)
        return failure(::GetLastError());
      // With bWait TRUE, GetOverlappedResult also covers a transfer that finished at once and
      // gives its byte count.
      if (!done) {
        if (auto waited = await(overlapped, until); !waited)
          return waited;
      }
      DWORD moved = 0;
      if (!::GetOverlappedResult(pipe_, &overlapped, &moved, TRUE))
        return failure(::GetLastError());
      // A read that moves nothing means the other end closed. Treating it as a broken pipe keeps
      // the loop from spinning.
      if (moved == 0 && reading)
        return failure(ERROR_BROKEN_PIPE);
      data += moved;
      size -= moved;
    }
    return base::Status::success();
  }

  // Until the transfer under way ends; on a time-out or an interrupt it is
  // cancelled.
  base::Status await(OVERLAPPED& overlapped, const AgentDeadline& until) {
    for (;;) {
      // Each slice is at most 100 ms, so an interrupt is seen promptly. With no deadline, INFINITE
      // against 100 gives 100.
      DWORD slice = std::min(msLeft(until), kInterruptCheckMs);
      if (::WaitForSingleObject(event_, slice) == WAIT_OBJECT_0)
        return base::Status::success();
      // cause stays null while neither an interrupt nor a set deadline has come, and the wait goes
      // on.
      const char* cause = nullptr;
      if (base::interruptSignal() != 0)
        cause = "ssh: interrupted";
      else if (until && msLeft(until) == 0)
        cause = "";
      if (cause == nullptr)
        continue;
      // The cancelled transfer is waited on until it completes, so the system no longer uses this
      // OVERLAPPED or its buffer once the function returns.
      DWORD ignored = 0;
      ::CancelIoEx(pipe_, &overlapped);
      ::GetOverlappedResult(pipe_, &overlapped, &ignored, TRUE);
      if (*cause != '\0')
        return base::Error(cause);
      return base::Error(fmt::format("ssh: {} did not answer within {} seconds", name_, seconds_));
    }
  }

  base::Error failure(DWORD code) const {
    if (pipeEnded(code))
      return base::Error(fmt::format("ssh: {} closed the connection", name_));
    return base::Error(fmt::format("ssh: lost {}: {}", name_, base::windowsErrorText(code)));
  }

  HANDLE pipe_;
  HANDLE event_;
  std::string name_;
  int64_t seconds_;
};

// Opens the pipe at `path`, waiting within `seconds` while every instance is
// busy.
base::Result<HANDLE> openPipe(const std::string& path, int64_t seconds) {
  const std::wstring wide = base::widen(path);
  AgentDeadline until = AgentClock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Identification only: the pipe's server may learn who we are, never act as
    // us.
    HANDLE pipe = ::CreateFileW(
        wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      // A path that opens but is no pipe, such as a regular file, is closed and refused.
      if (::GetFileType(pipe) == FILE_TYPE_PIPE)
        return pipe;
      ::CloseHandle(pipe);
      return base::Error("not a named pipe");
    }
    DWORD code = ::GetLastError();
    // Only ERROR_PIPE_BUSY is retried; any other failure ends the attempt.
    if (code != ERROR_PIPE_BUSY)
      return base::Error(base::windowsErrorText(code));
    if (base::interruptSignal() != 0)
      return base::Error("interrupted");
    // The next wait for a free instance lasts at most 100 ms or the time left. Its result is not
    // checked, because CreateFileW is tried again either way.
    if (msLeft(until) == 0)
      return base::Error(
          fmt::format("every instance of the pipe stayed busy for {} seconds", seconds));
    ::WaitNamedPipeW(wide.c_str(), std::min(msLeft(until), kInterruptCheckMs));
  }
}

}  // namespace

base::Result<AgentConnection> connectAgent(int64_t seconds, const std::string& socketPath) {
  // As Windows' own ssh: the pipe SSH_AUTH_SOCK names (Pageant's, for one),
  // else the ssh-agent service's.
  std::string path = socketPath.empty() ? environmentValue(L"SSH_AUTH_SOCK") : socketPath;
  // With no path asked for and none in the environment, the ssh-agent service's pipe is used.
  if (path.empty())
    path = kOpenSshAgentPipe;
  auto pipe = openPipe(path, seconds);
  if (!pipe)
    return base::Error::wrap(fmt::format("ssh: cannot reach the agent at {}", path), pipe.error());
  // A manual-reset event, initially unset, that every transfer of this stream signals on
  // completion.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    DWORD code = ::GetLastError();
    ::CloseHandle(*pipe);
    return base::Error(
        fmt::format("ssh: cannot reach the agent at {}: {}", path, base::windowsErrorText(code)));
  }
  std::string name = fmt::format("the agent at {}", path);
  return AgentConnection{path,
                         std::make_unique<PipeStream>(*pipe, event, std::move(name), seconds)};
}

// FIONBIO with 0 turns non-blocking mode off; the result is not checked.
void makeBlocking(base::SocketHandle socket) {
  u_long off = 0;
  ::ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &off);
}

}  // namespace ssh
