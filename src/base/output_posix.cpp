// SPDX-License-Identifier: Apache-2.0
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/file.hpp"
#include "base/output.hpp"

namespace base {

bool isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

bool enableColor(int fd) {
  return isTerminal(fd);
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

std::string FdOutput::describeError(int error) {
  return lowerFirst(std::strerror(error));
}

}  // namespace base
