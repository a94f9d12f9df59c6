#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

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

namespace {

struct OpenFile {
  UniqueFd fd;
  size_t sizeHint;
};

// `path` opened for reading when it is of an accepted kind and a regular file no larger than
// `maxBytes` says it is.
Result<OpenFile> openFile(const std::string& path, size_t maxBytes, FileKinds kinds) {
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
  if (!S_ISREG(st.st_mode)) {
    if (kinds == FileKinds::RegularOnly)
      return readError(path, std::string("not a regular file (") + kindOf(st.st_mode) + ")");
    // A pipe is read to its end, waiting for its writer.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return readError(path, errnoText(errno));
    return OpenFile{std::move(fd), 0};
  }
  if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > maxBytes)
    return tooLarge(path, maxBytes);
  return OpenFile{std::move(fd), static_cast<size_t>(st.st_size)};
}

// Hands `piece` the file's contents a buffer at a time. The size found on opening is only a
// hint (files in /proc say 0, and a file may grow), so the limit is kept while reading.
template <class Piece>
Status readPieces(const OpenFile& file, const std::string& path, size_t maxBytes, Piece piece) {
  char buf[65536];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return readError(path, errnoText(errno));
    if (n == 0)
      return Status::success();
    if (static_cast<size_t>(n) > maxBytes - total)
      return tooLarge(path, maxBytes);
    total += static_cast<size_t>(n);
    piece(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t maxBytes, FileKinds kinds) {
  auto file = openFile(path, maxBytes, kinds);
  if (!file)
    return file.error();
  std::string data;
  data.reserve(std::min(file->sizeHint, maxBytes));
  if (Status st = readPieces(*file, path, maxBytes, [&](std::string_view p) { data += p; }); !st)
    return st.error();
  return data;
}

Status forEachLine(const std::string& path, size_t maxBytes,
                   const std::function<void(std::string_view)>& line) {
  auto file = openFile(path, maxBytes, FileKinds::RegularOnly);
  if (!file)
    return file.error();
  std::string partial;  // a line whose end is in a later buffer
  Status st = readPieces(*file, path, maxBytes, [&](std::string_view piece) {
    for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos;) {
      if (partial.empty()) {
        line(piece.substr(0, nl));
      } else {
        partial += piece.substr(0, nl);
        line(partial);
        partial.clear();
      }
      piece.remove_prefix(nl + 1);
    }
    partial += piece;
  });
  if (!st)
    return st;
  if (!partial.empty())
    line(partial);
  return Status::success();
}

}  // namespace base
