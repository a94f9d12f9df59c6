// SPDX-License-Identifier: Apache-2.0
#include "base/output.hpp"

namespace base {

void FdOutput::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  // The single text goes through the same span path as the pieces, so each platform's writeLocked
  // is the only place that talks to the system; the lock keeps concurrent writers' texts from
  // mixing.
  writeLocked(std::span<const std::string_view>(&text, 1));
}

void FdOutput::write(std::span<const std::string_view> pieces) {
  std::lock_guard lock(mutex_);
  writeLocked(pieces);
}

void FdOutput::writeBatches(const std::function<std::span<const std::string_view>()>& next) {
  // The lock is held across every batch, so no other writer's text lands between batches; `next`
  // runs under it and so must not write to this same output.
  std::lock_guard lock(mutex_);
  for (auto batch = next(); !batch.empty(); batch = next())
    writeLocked(batch);
}

Status FdOutput::status() const {
  std::lock_guard lock(mutex_);
  // error_ stays zero until writeLocked records a failed write.
  if (error_ == 0)
    return Status::success();
  return Error("failed to write to " + name_ + ": " + describeError(error_));
}

void StringOutput::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_.append(text);
}

void StringOutput::write(std::span<const std::string_view> pieces) {
  std::lock_guard lock(mutex_);
  for (std::string_view piece : pieces)
    text_.append(piece);
}

void StringOutput::writeBatches(const std::function<std::span<const std::string_view>()>& next) {
  std::lock_guard lock(mutex_);
  for (auto batch = next(); !batch.empty(); batch = next())
    for (std::string_view piece : batch)
      text_.append(piece);
}

std::string StringOutput::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

Output& standardOutput() {
  // A function-local static is built once, on the first call, even when threads race.
  static FdOutput out(1, "standard output");
  return out;
}

Output& standardError() {
  static FdOutput err(2, "standard error");
  return err;
}

}  // namespace base
