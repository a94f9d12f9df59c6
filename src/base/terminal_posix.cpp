// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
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

// The signals that take the terminal from a prompt: stopping the job (Ctrl-Z, or reading or
// setting the terminal from the background), Ctrl-\\ and hang-up. Each takes its usual course
// only once echo is back on; a prompt that was stopped asks again once continued.
constexpr int kPromptSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGQUIT, SIGHUP};

std::atomic<int> promptSignal{0};
// The writing end of the pipe that wakes a prompt's wait; -1 while no prompt waits.
std::atomic<int> promptWake{-1};

void onPromptSignal(int signal) {
  int expected = 0;
  promptSignal.compare_exchange_strong(expected, signal);
  if (int fd = promptWake.load(); fd >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
}

// Catches the prompt signals while it lives, except those the process ignores (nohup), and
// puts back what was there before.
class PromptSignals {
 public:
  PromptSignals() {
    promptSignal = 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_[0] = UniqueFd(fds[0]);
      wake_[1] = UniqueFd(fds[1]);
      promptWake = fds[1];
    }
    struct sigaction catcher {};
    catcher.sa_handler = onPromptSignal;
    sigfillset(&catcher.sa_mask);
    // No SA_RESTART: a terminal call from the background must fail rather than raise the
    // signal again and again.
    catcher.sa_flags = 0;
    for (size_t i = 0; i < std::size(kPromptSignals); ++i) {
      ::sigaction(kPromptSignals[i], nullptr, &saved_[i]);
      if (saved_[i].sa_handler != SIG_IGN)
        ::sigaction(kPromptSignals[i], &catcher, nullptr);
    }
  }
  PromptSignals(const PromptSignals&) = delete;
  PromptSignals& operator=(const PromptSignals&) = delete;
  ~PromptSignals() {
    for (size_t i = 0; i < std::size(kPromptSignals); ++i)
      if (saved_[i].sa_handler != SIG_IGN)
        ::sigaction(kPromptSignals[i], &saved_[i], nullptr);
    promptWake = -1;
  }

  /// Readable once a prompt signal came; -1 when no pipe could be made.
  int wakeHandle() const { return wake_[0].get(); }
  /// The first prompt signal that came, 0 while none has.
  static int caught() { return promptSignal.load(); }

 private:
  UniqueFd wake_[2];
  std::array<struct sigaction, std::size(kPromptSignals)> saved_{};
};

enum class Woke { kReadable, kInterrupted, kPromptSignal };

// Waits until `fd` has input, the run is interrupted or a prompt signal comes.
Woke waitToRead(int fd, int wakeHandle) {
  pollfd fds[] = {{fd, POLLIN, 0}, {wakeHandle, POLLIN, 0}, {interruptHandle(), POLLIN, 0}};
  for (;;) {
    if (PromptSignals::caught() != 0)
      return Woke::kPromptSignal;
    if (interruptSignal() != 0)
      return Woke::kInterrupted;
    // A poll that fails for another reason counts as input: the read finds the fault.
    if (::poll(fds, std::size(fds), -1) >= 0 || errno != EINTR) {
      if (PromptSignals::caught() != 0)
        return Woke::kPromptSignal;
      if (interruptSignal() != 0)
        return Woke::kInterrupted;
      if (fds[0].revents != 0)
        return Woke::kReadable;
    }
  }
}

// One line from `fd`, without its end; nothing when a prompt signal came first.
std::optional<Result<Secret>> readLine(int fd, int wakeHandle) {
  Secret line(kMaxHiddenAnswer);
  for (;;) {
    switch (waitToRead(fd, wakeHandle)) {
      case Woke::kPromptSignal:
        return std::nullopt;
      case Woke::kInterrupted:
        return Error("interrupted");
      case Woke::kReadable:
        break;
    }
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
  for (;;) {
    std::optional<Result<Secret>> answer;
    int caught = 0;
    {
      PromptSignals signals;
      bool asked = false;
      {
        EchoOff quiet(device_->fd.get());
        // Setting the terminal from the background brings SIGTTOU: nothing is asked then.
        if (PromptSignals::caught() == 0) {
          asked = true;
          say(prompt);
          answer = readLine(device_->fd.get(), signals.wakeHandle());
        }
      }
      // The user's Enter was not echoed.
      if (asked)
        say("\n");
      caught = PromptSignals::caught();
    }
    // Echo is on and the signal's own handling is back: it takes its course now, stopping or
    // ending the process as it would have without the prompt.
    if (caught != 0)
      ::raise(caught);
    if (answer)
      return std::move(*answer);
    if (caught != SIGTSTP && caught != SIGTTIN && caught != SIGTTOU)
      return Error("interrupted");
    // Continued after a stop: the terminal may have been used meanwhile, so ask afresh.
  }
}

}  // namespace base
