#include <windows.h>

#include <memory>
#include <type_traits>

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "base/win32.hpp"

namespace base {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// Windows' errors for the cases a user meets, in the words the POSIX build prints.
std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_FILENAME_EXCED_RANGE:
      return "file name too long";
    default:
      return windowsErrorText(code);
  }
}

Error readError(const std::string& path, const std::string& why) {
  return Error("read " + path + ": " + why);
}

struct OpenFile {
  UniqueHandle handle;
  size_t sizeHint;
};

// `path` (UTF-8; drive letters and either slash, relative to the working directory) opened
// for reading when it is of an accepted kind and a regular file no larger than `maxBytes`
// says it is.
Result<OpenFile> openFile(const std::string& path, size_t maxBytes, FileKinds kinds) {
  // Others may go on reading, writing, renaming or deleting the file while we read it, as on
  // POSIX. FILE_FLAG_BACKUP_SEMANTICS lets a directory open, so that it is refused as one.
  HANDLE raw = CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE)
    return Error("open " + path + ": " + errorText(GetLastError()));
  UniqueHandle handle(raw);
  switch (GetFileType(raw)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      if (kinds == FileKinds::RegularOnly)
        return readError(path, "not a regular file (named pipe)");
      return OpenFile{std::move(handle), 0};
    case FILE_TYPE_CHAR:
      if (kinds == FileKinds::RegularOnly)
        return readError(path, "not a regular file (character device)");
      return OpenFile{std::move(handle), 0};
    default:
      return readError(path, "not a regular file (special file)");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(raw, &info))
    return readError(path, errorText(GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return readError(path, "is a directory");
  unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes)
    return os::tooLarge(path, maxBytes);
  return OpenFile{std::move(handle), static_cast<size_t>(size)};
}

}  // namespace

Status os::readPieces(const std::string& path, size_t maxBytes, FileKinds kinds,
                      const std::function<void(size_t)>& size,
                      const std::function<void(std::string_view)>& piece) {
  auto file = openFile(path, maxBytes, kinds);
  if (!file)
    return file.error();
  size(file->sizeHint);
  // The size found on opening is only a hint (a file may grow), so the limit is kept while
  // reading.
  char buf[65536];
  size_t total = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file->handle.get(), buf, sizeof buf, &n, nullptr)) {
      DWORD code = GetLastError();
      // A pipe's writer that has closed its end is the end of the input.
      if (code == ERROR_BROKEN_PIPE)
        return Status::success();
      return readError(path, errorText(code));
    }
    if (n == 0)
      return Status::success();
    if (n > maxBytes - total)
      return os::tooLarge(path, maxBytes);
    total += n;
    piece(std::string_view(buf, n));
  }
}

bool fileMissing(const std::string& path) {
  if (GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES)
    return false;
  DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace base
