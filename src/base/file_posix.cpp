#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file_os.hpp"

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
    return os::tooLarge(path, maxBytes);
  return OpenFile{std::move(fd), static_cast<size_t>(st.st_size)};
}

// Hands `piece` the file's contents a buffer at a time. The size found on opening is only a
// hint (files in /proc say 0, and a file may grow), so the limit is kept while reading.
Status readOpenFile(const OpenFile& file, const std::string& path, size_t maxBytes,
                    const std::function<void(std::string_view)>& piece) {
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
      return os::tooLarge(path, maxBytes);
    total += static_cast<size_t>(n);
    piece(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace

Status os::readPieces(const std::string& path, size_t maxBytes, FileKinds kinds,
                      const std::function<void(size_t)>& size,
                      const std::function<void(std::string_view)>& piece) {
  auto file = openFile(path, maxBytes, kinds);
  if (!file)
    return file.error();
  size(file->sizeHint);
  return readOpenFile(*file, path, maxBytes, piece);
}

bool fileMissing(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace base
