#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace base {

/// Where reports and progress go. Each write() call puts its whole text out in one piece and
/// at once, so lines of concurrent writers never mix and a pipe shows progress live.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view text) = 0;
};

/// Writes to a file descriptor with write(2), unbuffered; errors are ignored.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void write(std::string_view text) override;

 private:
  int fd_;
  std::mutex mutex_;
};

/// Collects everything written, for tests.
class StringOutput final : public Output {
 public:
  void write(std::string_view text) override;
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

/// The process's standard output and standard error.
Output& standardOutput();
Output& standardError();

}  // namespace base
