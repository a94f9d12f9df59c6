#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

namespace {

std::string errnoText(int err) {
  return lowerFirst(std::strerror(err));
}

// What a non-regular file is, for the refusal.
const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode))
    return "named pipe";
  if (S_ISCHR(mode))
    return "character device";
  if (S_ISBLK(mode))
    return "block device";
  return "special file";
}

Error readError(const std::string& path, const std::string& why) {
  return Error("read " + path + ": " + why);
}

Error tooLarge(const std::string& path, size_t maxBytes) {
  return readError(path, "larger than " + std::to_string(maxBytes) + " bytes");
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0)
    ::close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string lowerFirst(std::string text) {
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. O_NOCTTY: a
  // terminal named by mistake must not become our controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0)
    return Error("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return readError(path, errnoText(errno));
  if (S_ISDIR(st.st_mode))
    return readError(path, errnoText(EISDIR));
  if (!S_ISREG(st.st_mode))
    return readError(path, std::string("not a regular file (") + kindOf(st.st_mode) + ")");
  if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > maxBytes)
    return tooLarge(path, maxBytes);

  // The size is only a hint: files in /proc say 0, and a file may grow while we read.
  std::string data;
  data.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return readError(path, errnoText(errno));
    if (n == 0)
      return data;
    if (static_cast<size_t>(n) > maxBytes - data.size())
      return tooLarge(path, maxBytes);
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace base
