// SPDX-License-Identifier: Apache-2.0
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <cstdio>
#include <memory>

#include "base/process.hpp"
#include "base/win32.hpp"

namespace base {

void prepareProcess() {
  // A crash shows no dialog and waits for no one; Windows Error Reporting's own dumps are the
  // user's system setting.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Bytes go out exactly as written, as on POSIX: no LF to CRLF.
  ::_setmode(_fileno(stdin), _O_BINARY);
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
  // There is no SIGPIPE (a closed pipe fails the write) and no descriptor limit for sockets.
}

std::vector<std::string> commandLineArguments(int, char**) {
  // The narrow argv is in the ANSI code page, which cannot hold every name; the wide command
  // line can.
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr)
    return args;
  for (int i = 1; i < count; ++i)
    args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

Result<std::string> homeDirectory() {
  if (DWORD size = ::GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0); size > 1) {
    std::wstring value(size, L'\0');
    DWORD length = ::GetEnvironmentVariableW(L"USERPROFILE", value.data(), size);
    if (length > 0 && length < size) {
      value.resize(length);
      return narrow(value);
    }
  }
  PWSTR profile = nullptr;
  HRESULT found = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile);
  std::string path = found == S_OK ? narrow(profile) : std::string();
  ::CoTaskMemFree(profile);
  if (!path.empty())
    return path;
  return Error("no home directory (USERPROFILE is unset)");
}

std::string userName() {
  wchar_t name[257];
  DWORD size = 257;
  if (!GetUserNameW(name, &size) || size == 0)
    return {};
  return narrow(std::wstring_view(name, size - 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '\\' && path.back() != '/')
    path += '\\';
  return path.append(name);
}

bool isPathSeparator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace base
