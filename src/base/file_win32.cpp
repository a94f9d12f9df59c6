// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <memory>

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "base/quote.hpp"
#include "base/win32.hpp"

namespace base {
namespace {

// Closed when the last reader of the file is gone.
using SharedHandle = std::shared_ptr<void>;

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

// Reads `handle` as it comes; a pipe whose writer has closed its end has ended.
os::OpenedFile readerOf(SharedHandle handle, size_t sizeHint) {
  return {sizeHint,
          [handle](char* buffer, size_t size) -> Result<size_t> {
            DWORD n = 0;
            if (ReadFile(handle.get(), buffer, static_cast<DWORD>(size), &n, nullptr))
              return static_cast<size_t>(n);
            DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE)
              return size_t{0};
            return Error(errorText(code));
          }};
}

}  // namespace

// `path` (UTF-8; drive letters and either slash, relative to the working directory) opened
// for reading when it is of an accepted kind and a regular file no larger than `maxBytes`
// says it is.
Result<os::OpenedFile> os::openForReading(const std::string& path, size_t maxBytes,
                                          FileKinds kinds) {
  // Others may go on reading, writing, renaming or deleting the file while we read it, as on
  // POSIX. FILE_FLAG_BACKUP_SEMANTICS lets a directory open, so that it is refused as one.
  HANDLE raw = CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE)
    return Error("open " + displayPath(path) + ": " + errorText(GetLastError()));
  SharedHandle handle(raw, CloseHandle);
  switch (GetFileType(raw)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      if (kinds == FileKinds::RegularOnly)
        return readError(path, "not a regular file (named pipe)");
      return readerOf(std::move(handle), 0);
    case FILE_TYPE_CHAR:
      if (kinds == FileKinds::RegularOnly)
        return readError(path, "not a regular file (character device)");
      return readerOf(std::move(handle), 0);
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
    return tooLarge(path, maxBytes);
  return readerOf(std::move(handle), static_cast<size_t>(size));
}

bool fileMissing(const std::string& path) {
  if (GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES)
    return false;
  DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace base
