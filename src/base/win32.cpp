// SPDX-License-Identifier: Apache-2.0
#include "base/win32.hpp"

#include <windows.h>

#include "base/file.hpp"

namespace base {

// Measures the UTF-16 length with a null buffer, then converts into a string of exactly that size;
// empty input returns before a zero-length conversion.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty())
    return {};
  int size = static_cast<int>(utf8.size());
  int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
  return out;
}

// The same two passes as widen, in the other direction.
std::string narrow(std::wstring_view utf16) {
  if (utf16.empty())
    return {};
  int size = static_cast<int>(utf16.size());
  int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::string windowsErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  // The system allocates the text, which LocalFree releases once it is narrowed; the message is
  // asked for in US English whatever the user's language.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0)
    return "error " + std::to_string(code);
  std::string out = narrow(std::wstring_view(text, length));
  LocalFree(text);
  // Trims the line end and the final period, so "The system cannot find the file specified."
  // followed by CR LF keeps only its words.
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return lowerFirst(std::move(out));
}

}  // namespace base
