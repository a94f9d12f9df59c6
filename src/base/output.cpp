#include "base/output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace base {

void FdOutput::write(std::string_view text) {
  // A pipe may take less than the whole text; the lock keeps the rest of it ahead of any
  // other writer's text.
  std::lock_guard lock(mutex_);
  while (!text.empty()) {
    ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;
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
    for (size_t i = next; i < pieces.size() && batch.size() < kBatch; ++i, offset = 0) {
      if (pieces[i].size() > offset)
        batch.push_back({const_cast<char*>(pieces[i].data() + offset), pieces[i].size() - offset});
    }
    if (batch.empty())
      return;
    ssize_t written = ::writev(fd_, batch.data(), static_cast<int>(batch.size()));
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;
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
  for (auto batch = next(); !batch.empty(); batch = next()) {
    for (std::string_view piece : batch)
      text_.append(piece);
  }
}

std::string StringOutput::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

Output& standardOutput() {
  static FdOutput out(STDOUT_FILENO);
  return out;
}

Output& standardError() {
  static FdOutput err(STDERR_FILENO);
  return err;
}

}  // namespace base
