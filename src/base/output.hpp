// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

/// Where reports and progress go. Each write() call puts its whole text out in one piece and
/// at once, so lines of concurrent writers never mix and a pipe shows progress live.
class Output {
 public:
  virtual ~Output() = default;
  /// Puts `text` out in one piece.
  virtual void write(std::string_view text) = 0;
  /// Puts the pieces out one after another as one text, without joining them in memory first.
  virtual void write(std::span<const std::string_view> pieces) = 0;
  /// Same as the span form, for a short list written in place.
  void write(std::initializer_list<std::string_view> pieces) {
    write(std::span<const std::string_view>(pieces.begin(), pieces.size()));
  }
  /// Puts out as one text the batches of pieces `next` hands out, until it hands out an empty
  /// batch; a batch need stay valid only until the next call, so a text of millions of pieces
  /// never has to be listed at once.
  virtual void writeBatches(const std::function<std::span<const std::string_view>()>& next) = 0;
  /// Success, or why a write failed; after a failed write nothing more is written.
  virtual Status status() const { return Status::success(); }
};

/// Writes to a file descriptor, unbuffered: with write(2) and writev(2) on POSIX; on Windows
/// with WriteFile, bytes as they are (no LF to CRLF), or as UTF-16 through WriteConsoleW when
/// the descriptor is a console, so that any text shows whatever the console's code page. The first
/// failed write (a closed pipe, a full disk) is kept as the status and drops every later write.
class FdOutput final : public Output {
 public:
  /// Writes to `fd`; `name` says where in the status's message ("standard output").
  FdOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  using Output::write;
  void write(std::string_view text) override;
  void write(std::span<const std::string_view> pieces) override;
  void writeBatches(const std::function<std::span<const std::string_view>()>& next) override;
  Status status() const override;

 private:
  // The system's half (output_posix.cpp, output_win32.cpp): puts every piece out or keeps
  // the first failure's code in error_; the caller holds the lock.
  void writeLocked(std::span<const std::string_view> pieces);
  // The failure's text as a phrase of our messages ("broken pipe").
  static std::string describeError(int error);

  int fd_;
  std::string name_;
  mutable std::mutex mutex_;
  int error_ = 0;  // the first failed write's error code, under mutex_
};

/// Collects everything written, for tests.
class StringOutput final : public Output {
 public:
  using Output::write;
  void write(std::string_view text) override;
  void write(std::span<const std::string_view> pieces) override;
  void writeBatches(const std::function<std::span<const std::string_view>()>& next) override;
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

/// True when `fd` is a terminal (a console on Windows) rather than a file or a pipe.
bool isTerminal(int fd);
/// Turns on the interpretation of colour sequences for the terminal at `fd`: always there on
/// POSIX; on Windows the console's virtual-terminal mode, false when it cannot be turned on.
bool enableColor(int fd);

/// The process's standard output and standard error.
Output& standardOutput();
Output& standardError();

}  // namespace base
