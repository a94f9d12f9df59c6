// SPDX-License-Identifier: Apache-2.0
#include "base/file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/file_os.hpp"
#include "base/quote.hpp"

namespace base {

void closeFd(int fd) {
  ::close(fd);
}

Error os::readError(const std::string& path, const std::string& why) {
  return Error("read " + displayPath(path) + ": " + why);
}

// The size check at opening and the running count while reading both fail with this text, so
// callers see a single message for a file that is too large.
Error os::tooLarge(const std::string& path, size_t maxBytes) {
  return Error("read " + displayPath(path) + ": larger than " + std::to_string(maxBytes) +
               " bytes");
}

// Casts to unsigned char because std::tolower on a negative char is undefined; only the first byte
// changes, so a first letter of several bytes stays as it is.
std::string lowerFirst(std::string text) {
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

// Opens `path` as readFile describes, tells `size` the size the file claims, then hands `piece`
// its contents a buffer at a time. The size found on opening is only a hint (files in /proc say
// 0, and a file may grow), so the limit is kept while reading.
Status readPieces(const std::string& path, size_t maxBytes, FileKinds kinds,
                  const std::function<void(size_t)>& size,
                  const std::function<void(std::string_view)>& piece) {
  // Opening and kind failures return here, before size or piece is ever called.
  auto file = os::openForReading(path, maxBytes, kinds);
  if (!file)
    return file.error();
  size(file->sizeHint);
  char buf[65536];
  size_t total = 0;
  for (;;) {
    // readSome's errors carry only the system's reason, so the path is put in front of them here.
    auto n = file->readSome(buf, sizeof buf);
    if (!n)
      return os::readError(path, n.error().message());
    // A read of 0 bytes is the end of the file; an empty file ends on the first read.
    if (*n == 0)
      return Status::success();
    // Compared as n > maxBytes - total rather than as a sum, so nothing can wrap. total never
    // passes maxBytes, so the subtraction cannot go below zero. With maxBytes 10, a 10-byte file
    // passes and an 11-byte one fails.
    if (*n > maxBytes - total)
      return os::tooLarge(path, maxBytes);
    total += *n;
    // piece only sees bytes already counted against the limit. The buffer is reused, so its view
    // is valid only during the call.
    piece(std::string_view(buf, *n));
  }
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t maxBytes, FileKinds kinds) {
  std::string data;
  // The hint is capped at maxBytes when reserving; a pipe or /proc file hints 0, and the string
  // then just grows.
  Status st = readPieces(
      path, maxBytes, kinds, [&](size_t size) { data.reserve(std::min(size, maxBytes)); },
      [&](std::string_view piece) { data += piece; });
  if (!st)
    return st.error();
  return data;
}

Status forEachLine(const std::string& path, size_t maxBytes,
                   const std::function<void(std::string_view)>& line) {
  std::string partial;  // a line whose end is in a later buffer
  Status st = readPieces(
      path, maxBytes, FileKinds::RegularOnly, [](size_t) {},
      [&](std::string_view piece) {
        // Each newline in the buffer closes a line. When no text from an earlier buffer is
        // waiting, the line goes out as a view into the buffer, with no copy.
        for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos;) {
          if (partial.empty()) {
            line(piece.substr(0, nl));
          } else {
            // A line begun in an earlier buffer is finished here, then emptied so the next line
            // starts afresh.
            partial += piece.substr(0, nl);
            line(partial);
            partial.clear();
          }
          piece.remove_prefix(nl + 1);
        }
        // Whatever follows the last newline waits for the next buffer or for the end of the file.
        partial += piece;
      });
  // On a failure any waiting partial line is dropped, while lines already handed out stay handed
  // out.
  if (!st)
    return st;
  // A file ending in "\n" leaves partial empty, so no extra empty line is reported.
  if (!partial.empty())
    line(partial);
  return Status::success();
}

Status writeFileAtomically(const std::string& path, std::string_view text) {
  namespace fs = std::filesystem;
  // Built from a u8string, so the path's bytes are taken as UTF-8.
  const fs::path target(std::u8string(path.begin(), path.end()));
  fs::path temporary = target;
  // The temporary is "PATH.tmp", beside the target, so the rename stays within one directory.
  temporary += u8".tmp";
  auto failed = [&](std::string why) { return Error("write " + path + ": " + std::move(why)); };
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file)
      return failed("cannot create " + temporary.filename().string());
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing before the check makes a write failure held in the buffer show in the stream state
    // while the file is still open.
    file.flush();
    if (!file) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return failed("cannot write " + temporary.filename().string());
    }
  }
  std::error_code error;
  // Reached only after the temporary is fully written and closed at the end of the block above. On
  // failure the temporary is removed, so no ".tmp" file is left behind.
  fs::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return failed(lowerFirst(error.message()));
  }
  return Status::success();
}

}  // namespace base
