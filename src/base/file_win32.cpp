// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <memory>
#include <string_view>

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

Status appendLocked(const std::string& path, size_t maxBytes, const DecideAppend& decide) {
  if (size_t slash = path.find_last_of("\\/"); slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (!CreateDirectoryW(widen(folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return Error("mkdir " + folder + ": " + errorText(GetLastError()));
  }
  // Appending only: every write lands at the end, whoever else appends.
  HANDLE raw = CreateFileW(widen(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE)
    return Error("open " + path + ": " + errorText(GetLastError()));
  SharedHandle handle(raw, CloseHandle);
  // Windows' locks forbid others to read the bytes they cover, and readers of the file must
  // not fail meanwhile: the lock covers one byte far beyond any real file's end instead.
  OVERLAPPED where{};
  where.OffsetHigh = 0x7FFFFFFF;
  if (!LockFileEx(raw, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where))
    return Error("lock " + path + ": " + errorText(GetLastError()));
  struct Unlock {
    HANDLE file;
    OVERLAPPED* where;
    ~Unlock() { UnlockFileEx(file, 0, 1, 0, where); }
  } unlock{raw, &where};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(raw, &size))
    return os::readError(path, errorText(GetLastError()));
  if (static_cast<unsigned long long>(size.QuadPart) > maxBytes)
    return os::tooLarge(path, maxBytes);
  std::string text(static_cast<size_t>(size.QuadPart), '\0');
  size_t have = 0;
  while (have < text.size()) {
    DWORD n = 0;
    if (!ReadFile(raw, text.data() + have, static_cast<DWORD>(text.size() - have), &n, nullptr))
      return os::readError(path, errorText(GetLastError()));
    if (n == 0)
      break;
    have += n;
  }
  text.resize(have);
  auto addition = decide(text);
  if (!addition)
    return addition.error();
  std::string_view rest(*addition);
  while (!rest.empty()) {
    DWORD n = 0;
    if (!WriteFile(raw, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr))
      return Error("write " + path + ": " + errorText(GetLastError()));
    rest.remove_prefix(n);
  }
  return Status::success();
}

bool fileMissing(const std::string& path) {
  if (GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES)
    return false;
  DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace base
