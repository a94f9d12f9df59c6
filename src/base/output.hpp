#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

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
};

/// Writes to a file descriptor with write(2) and writev(2), unbuffered; errors are ignored.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  using Output::write;
  void write(std::string_view text) override;
  void write(std::span<const std::string_view> pieces) override;
  void writeBatches(const std::function<std::span<const std::string_view>()>& next) override;

 private:
  void writeLocked(std::span<const std::string_view> pieces);

  int fd_;
  std::mutex mutex_;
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

/// The process's standard output and standard error.
Output& standardOutput();
Output& standardError();

}  // namespace base
