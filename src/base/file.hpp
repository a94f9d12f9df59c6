// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_handle.hpp"

namespace base {

/// Closes the file descriptor `fd`.
void closeFd(int fd);

/// Owns one file descriptor and closes it once.
using UniqueFd = UniqueHandle<int, -1, closeFd>;

/// `text` with its first letter in lower case, so a system error text reads as a phrase of
/// our messages ("No such file or directory" -> "no such file or directory").
std::string lowerFirst(std::string text);

/// Which files a read accepts: files that name secrets or commands must be regular files; a
/// configuration may also come through a pipe (`tolvar validate <(generate)`).
enum class FileKinds { RegularOnly, AnyReadable };

/// The whole contents of the file at `path` (taken exactly as written), at most `maxBytes`
/// long. With RegularOnly it never blocks on a FIFO or device: anything but a regular file is
/// refused; with AnyReadable a pipe or device is read until its end (or the limit).
/// Fails with "open PATH: ...", "read PATH: ..." (e.g. "read PATH: is a directory", "read
/// PATH: not a regular file (named pipe)", "read PATH: larger than N bytes"), PATH shown as
/// displayPath() shows it.
Result<std::string> readFile(const std::string& path, size_t maxBytes,
                             FileKinds kinds = FileKinds::RegularOnly);

/// Calls `line` with each line of the file at `path` (without its "\n"; a last line without one
/// counts too), opened and limited as readFile does, but read a buffer at a time, so memory
/// stays at one buffer and the longest line however large the file.
Status forEachLine(const std::string& path, size_t maxBytes,
                   const std::function<void(std::string_view)>& line);

/// What appendLocked appends, given the file's whole text as it stands under the lock (empty:
/// nothing), or why nothing may be.
using DecideAppend = std::function<Result<std::string>(std::string_view text)>;

/// Appends to the file at `path` while holding an exclusive lock on it (flock; LockFileEx on
/// Windows), so that writers in this and other processes take turns and each one's text lands
/// whole: `decide` reads the file as it stands then and says what to add. A missing file is made
/// for its owner only (0600), in a folder made for its owner only (0700) when that is missing.
/// Fails with "open PATH: ...", "lock PATH: ...", "read PATH: ..." or "write PATH: ...", or with
/// what `decide` returned.
Status appendLocked(const std::string& path, size_t maxBytes, const DecideAppend& decide);

/// Writes `text` to the file at `path` whole or not at all: into a temporary file beside it,
/// which is then renamed over it. Fails with "write PATH: ...".
Status writeFileAtomically(const std::string& path, std::string_view text);

/// True when nothing at all exists at `path` (a fault reaching it, such as a permission,
/// is not "missing").
bool fileMissing(const std::string& path);

}  // namespace base
