#include "base/output.hpp"

#include <unistd.h>

#include <cerrno>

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

void StringOutput::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_.append(text);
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
