// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/capture.hpp"
#include "base/error.hpp"
#include "base/memory.hpp"

namespace base {

/// Which of a remote command's two output streams bytes came on.
enum class Stream { Stdout, Stderr };

/// Where a remote command's output goes as it arrives. Whatever a sink does with the bytes
/// (hold them, write them out), reading the next ones waits until take() returns, so a sink
/// whose writer is slow holds the server back through the connection's window.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  /// The next `data` of `stream`; runs inside the SSH library's callback, so it throws nothing.
  virtual void take(Stream stream, std::string_view data) noexcept = 0;
  /// Why the sink can take no more (the output passed what the run may hold): the command is
  /// then no longer read and its channel is closed. Nothing while it takes output.
  virtual std::optional<Error> refusal() const { return std::nullopt; }
};

/// How a remote command ended.
struct CommandEnd {
  CommandEnd() = default;
  CommandEnd(Status status) : status(std::move(status)) {}
  CommandEnd(Error error) : status(std::move(error)) {}

  /// Success when the command ran to its end with exit status 0, else why not.
  Status status;
  /// The command was sent: a failure is "command execution failed: <status>", which its
  /// standard error may follow. When false, the status's failure is the whole message.
  bool sent = false;
  std::optional<uint32_t> exitStatus;
  std::optional<std::string> signal;  // name without "SIG"
};

/// A sink that holds both streams in memory charged to `budget`, refusing output past it.
class HeldOutput final : public OutputSink {
 public:
  explicit HeldOutput(MemoryBudget& budget) : out_(budget), err_(budget) {}
  void take(Stream stream, std::string_view data) noexcept override;
  std::optional<Error> refusal() const override;

  /// The command's standard output once it succeeded, or the failure `end` describes in full:
  /// "command execution failed: <cause>, stderr: <standard error>" for a command that was sent.
  Result<std::string> result(const CommandEnd& end);
  /// The standard error held, leaving it empty.
  Result<std::string> takeStderr() { return err_.take(); }

 private:
  Capture out_;
  Capture err_;
};

}  // namespace base
