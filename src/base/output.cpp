#include "base/output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

namespace base {

void FdOutput::write(std::string_view text) {
  // A pipe may take less than the whole text; the lock keeps the rest of it ahead of any
  // other writer's text.
  std::lock_guard lock(mutex_);
  while (!text.empty() && error_ == 0) {
    ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      if (errno != EINTR)
        error_ = errno;
      continue;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void FdOutput::write(std::span<const std::string_view> pieces) {
  std::lock_guard lock(mutex_);
  writeLocked(pieces);
}

void FdOutput::writeBatches(const std::function<std::span<const std::string_view>()>& next) {
  std::lock_guard lock(mutex_);
  for (auto batch = next(); !batch.empty(); batch = next())
    writeLocked(batch);
}

void FdOutput::writeLocked(std::span<const std::string_view> pieces) {
  // writev takes at most IOV_MAX pieces and may stop anywhere, even inside a piece, so the
  // pieces go out in batches from wherever the last call stopped; the caller holds the lock.
  constexpr size_t kBatch = IOV_MAX;
  std::vector<iovec> batch;
  batch.reserve(std::min(pieces.size(), kBatch));
  size_t next = 0;  // first piece not yet written in full
  size_t skip = 0;  // bytes of pieces[next] already written
  for (;;) {
    batch.clear();
    size_t offset = skip;
    for (size_t i = next; i < pieces.size() && batch.size() < kBatch; ++i, offset = 0)
      if (pieces[i].size() > offset)
        batch.push_back({const_cast<char*>(pieces[i].data() + offset), pieces[i].size() - offset});
    if (batch.empty() || error_ != 0)
      return;
    ssize_t written = ::writev(fd_, batch.data(), static_cast<int>(batch.size()));
    if (written < 0) {
      if (errno != EINTR)
        error_ = errno;
      continue;
    }
    auto left = static_cast<size_t>(written);
    while (next < pieces.size() && left >= pieces[next].size() - skip) {
      left -= pieces[next].size() - skip;
      ++next;
      skip = 0;
    }
    skip += left;
  }
}

Status FdOutput::status() const {
  std::lock_guard lock(mutex_);
  if (error_ == 0)
    return Status::success();
  std::string reason = std::generic_category().message(error_);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error("failed to write to " + name_ + ": " + reason);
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
  static FdOutput out(STDOUT_FILENO, "standard output");
  return out;
}

Output& standardError() {
  static FdOutput err(STDERR_FILENO, "standard error");
  return err;
}

}  // namespace base
