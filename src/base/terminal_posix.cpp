// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/socket.hpp"
#include "base/terminal.hpp"

namespace base {

struct Terminal::Device {
  UniqueFd fd;
};

namespace {

// Echo stays off while it lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd), saved_(::tcgetattr(fd, &old_) == 0) {
    if (!saved_)
      return;
    termios quiet = old_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    // What was typed before the question cannot be its answer.
    ::tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (saved_)
      ::tcsetattr(fd_, TCSANOW, &old_);
  }

 private:
  int fd_;
  termios old_{};
  bool saved_;
};

Result<Secret> readLine(int fd) {
  Secret line(kMaxHiddenAnswer);
  for (;;) {
    if (waitForSocket(fd, Ready::kToRead, -1) == Wake::kInterrupted)
      return Error("interrupted");
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n < 0)
      return Error("read /dev/tty: " + lowerFirst(std::strerror(errno)));
    if (n == 0 || c == '\n' || c == '\r')
      return line;
    (void)line.append(c);
    wipeBytes(&c, 1);
  }
}

}  // namespace

std::unique_ptr<Terminal> Terminal::open() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  return std::make_unique<Terminal>(std::make_unique<Device>(Device{UniqueFd(fd)}));
}

Terminal::Terminal(std::unique_ptr<Device> device) : device_(std::move(device)) {}

Terminal::~Terminal() = default;

void Terminal::say(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(device_->fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Result<Secret> Terminal::askHidden(std::string_view prompt) {
  Result<Secret> answer = Error("");
  {
    EchoOff quiet(device_->fd.get());
    say(prompt);
    answer = readLine(device_->fd.get());
  }
  // The user's Enter was not echoed.
  say("\n");
  return answer;
}

}  // namespace base
