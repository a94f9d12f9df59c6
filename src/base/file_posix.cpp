// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/file_os.hpp"
#include "base/quote.hpp"

namespace base {

namespace {

// strerror's text with its first letter lowered, e.g. "no such file or directory", so it reads
// well after "PATH: ".
std::string errnoText(int err) {
  return lowerFirst(std::strerror(err));
}

// What a non-regular file is, for the refusal.
const char* kindOf(mode_t mode) {
  // Sockets and any other kind not named here fall through to "special file".
  if (S_ISFIFO(mode))
    return "named pipe";
  if (S_ISCHR(mode))
    return "character device";
  if (S_ISBLK(mode))
    return "block device";
  return "special file";
}

// Reads `fd` as it comes, again where a signal cut a read short.
os::OpenedFile readerOf(UniqueFd fd, size_t sizeHint) {
  // The descriptor moves into a shared_ptr because std::function needs a copyable callable. The
  // descriptor is closed when the last copy of readSome goes away.
  auto owned = std::make_shared<UniqueFd>(std::move(fd));
  return {sizeHint, [owned](char* buffer, size_t size) -> Result<size_t> {
            // A read that a signal interrupted is retried. Any other failure returns the errno
            // text, and 0 means the end.
            ssize_t n;
            do
              n = ::read(owned->get(), buffer, size);
            while (n < 0 && errno == EINTR);
            if (n < 0)
              return Error(errnoText(errno));
            return static_cast<size_t>(n);
          }};
}

}  // namespace

Result<os::OpenedFile> os::openForReading(const std::string& path, size_t maxBytes,
                                          FileKinds kinds) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. O_NOCTTY: a
  // terminal named by mistake must not become our controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0)
    return Error("open " + displayPath(path) + ": " + errnoText(errno));
  // fstat on the open descriptor checks the very file that was opened, whatever the path names by
  // then.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return readError(path, errnoText(errno));
  // A directory can be opened read-only, so it is refused here with the system's own "is a
  // directory" text.
  if (S_ISDIR(st.st_mode))
    return readError(path, errnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    if (kinds == FileKinds::RegularOnly)
      return readError(path, std::string("not a regular file (") + kindOf(st.st_mode) + ")");
    // A pipe is read to its end, waiting for its writer.
    int flags = ::fcntl(fd.get(), F_GETFL);
    // The descriptor was opened non-blocking; clearing O_NONBLOCK makes reads on a pipe wait for
    // data instead of failing with EAGAIN.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return readError(path, errnoText(errno));
    // A size hint of 0: a pipe or device claims no size, so the limit is kept only while reading.
    return readerOf(std::move(fd), 0);
  }
  // A regular file claiming more than maxBytes is refused before any read. A claimed 0, as /proc
  // files give, passes and is checked as it is read.
  if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > maxBytes)
    return tooLarge(path, maxBytes);
  return readerOf(std::move(fd), static_cast<size_t>(st.st_size));
}

Status appendLocked(const std::string& path, size_t maxBytes, const DecideAppend& decide) {
  // Only the last folder of the path is made. No folder is made for a path with no slash or one
  // straight under the root, since "/x" has its slash at 0. A folder that already exists keeps its
  // own mode.
  if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return Error("mkdir " + folder + ": " + errnoText(errno));
  }
  // O_APPEND puts every write at the end. O_CREAT with 0600 makes a missing file for its owner
  // only, subject to the umask.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0)
    return Error("open " + path + ": " + errnoText(errno));
  // flock waits while another descriptor holds the lock, and the wait is retried when a signal
  // cuts it short.
  int locked;
  do
    locked = ::flock(fd.get(), LOCK_EX);
  while (locked != 0 && errno == EINTR);
  if (locked != 0)
    return Error("lock " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return os::readError(path, errnoText(errno));
  // Checked after locking and on the descriptor, so the kind and size are those of the file now
  // held.
  if (!S_ISREG(st.st_mode))
    return os::readError(path, std::string("not a regular file (") + kindOf(st.st_mode) + ")");
  if (static_cast<unsigned long long>(st.st_size) > maxBytes)
    return os::tooLarge(path, maxBytes);
  // pread reads from offset 0 whatever the append position. A read that ends early stops the loop,
  // and text is cut down to the bytes that came.
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::pread(fd.get(), text.data() + have, text.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return os::readError(path, errnoText(errno));
    if (n == 0)
      break;
    have += static_cast<size_t>(n);
  }
  text.resize(have);
  // decide runs while the lock is held, so no other appendLocked caller can add between its
  // reading and the write below. Its error returns before anything is written.
  auto addition = decide(text);
  if (!addition)
    return addition.error();
  std::string_view rest(*addition);
  // write may take fewer bytes than asked, so the loop writes the rest and retries on EINTR. An
  // empty addition writes nothing.
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return Error("write " + path + ": " + errnoText(errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Closing the descriptor releases the lock.
  return Status::success();
}

bool fileMissing(const std::string& path) {
  struct stat info {};
  // Only ENOENT counts as missing; a permission error or any other failure of stat gives false.
  return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace base
