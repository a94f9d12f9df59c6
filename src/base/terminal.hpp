// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace base {

/// The longest answer askHidden keeps; the rest of a longer line is read and dropped.
inline constexpr size_t kMaxHiddenAnswer = 1024;

/// The terminal the user runs the program from, for questions that must reach the user even
/// when standard input and output are redirected: /dev/tty on POSIX, the console on Windows.
class Terminal {
 public:
  struct Device;  // the system's handles

  /// The process's controlling terminal, or nullptr when it has none (cron, CI, a service).
  static std::unique_ptr<Terminal> open();

  explicit Terminal(std::unique_ptr<Device> device);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  /// Shows `text`; a failed write is not reported, the next read finds the fault.
  void say(std::string_view text);

  /// Shows `prompt` and reads one line typed with echo off, without its line end; an end of
  /// input gives what was typed until then. Fails when the run is interrupted or the terminal
  /// cannot be read; echo is back on in every case. A signal that stops the job or ends the
  /// process (Ctrl-Z, Ctrl-\\, hang-up) finds echo back on; once the job is continued, the
  /// question is asked afresh.
  Result<Secret> askHidden(std::string_view prompt);

 private:
  std::unique_ptr<Device> device_;
};

}  // namespace base
