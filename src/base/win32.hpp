#pragma once

// What the Windows halves of the OS seam share. Windows speaks UTF-16; the program speaks UTF-8.

#include <string>
#include <string_view>

namespace base {

/// `utf8` as UTF-16; an invalid byte becomes U+FFFD.
std::wstring widen(std::string_view utf8);

/// `utf16` as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

/// Windows' own text for error `code` (from GetLastError or WSAGetLastError), as a phrase of
/// our messages: first letter in lower case, no final period.
std::string windowsErrorText(unsigned long code);

}  // namespace base
