// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base {

/// Sets the process up before any command runs: no core dump or crash dialog may carry off the
/// passwords and keys it holds, a closed pipe must be a write error rather than the end of the
/// process, a parallel run may open as many connections as the system allows, and standard
/// output carries bytes exactly as written.
void prepareProcess();

/// The program's arguments after its name, in UTF-8: `argv` as given on POSIX; on Windows the
/// UTF-16 command line, converted, so that any name reaches the program intact.
std::vector<std::string> commandLineArguments(int argc, char** argv);

/// The user's home directory: HOME, else the user database's entry on POSIX; USERPROFILE, else
/// the profile folder, on Windows.
Result<std::string> homeDirectory();

/// The name the user database gives the user running the program (on Windows, the account's
/// name); empty when none can be found.
std::string userName();

/// `dir` and `name` joined by the system's path separator.
std::string joinPath(std::string_view dir, std::string_view name);

/// True for a character that ends a folder's name in a path: '/', and on Windows '\' too.
bool isPathSeparator(char c);

/// `path` with a leading "~" (alone, or followed by a separator) standing for the home directory
/// (homeDirectory); any other path as written, and this one too when there is no home to find.
std::string expandHome(std::string_view path);

}  // namespace base
