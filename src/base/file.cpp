#include "base/file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "base/file_os.hpp"

namespace base {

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

Error os::tooLarge(const std::string& path, size_t maxBytes) {
  return Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
}

std::string lowerFirst(std::string text) {
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> readFile(const std::string& path, size_t maxBytes, FileKinds kinds) {
  std::string data;
  Status st = os::readPieces(
      path, maxBytes, kinds, [&](size_t size) { data.reserve(std::min(size, maxBytes)); },
      [&](std::string_view piece) { data += piece; });
  if (!st)
    return st.error();
  return data;
}

Status forEachLine(const std::string& path, size_t maxBytes,
                   const std::function<void(std::string_view)>& line) {
  std::string partial;  // a line whose end is in a later buffer
  Status st = os::readPieces(
      path, maxBytes, FileKinds::RegularOnly, [](size_t) {},
      [&](std::string_view piece) {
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
