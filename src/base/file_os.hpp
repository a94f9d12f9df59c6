// SPDX-License-Identifier: Apache-2.0
#pragma once

// The operating system's half of file reading, behind readFile and forEachLine: opening a file
// and reading its next bytes.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"

namespace base::os {

/// What one read of an open file gave: a byte count, 0 at its end, or why it failed.
using ReadSome = std::function<Result<size_t>(char* buffer, size_t size)>;

/// A file opened for reading: the size it claims (0 when it claims none: a pipe, a file in
/// /proc) and what reads it.
struct OpenedFile {
  size_t sizeHint = 0;
  ReadSome readSome;
};

/// `path` opened as readFile describes: refused unless of an accepted kind, and when a regular
/// file says it is larger than `maxBytes`. Fails with "open PATH: ..." or "read PATH: ...".
Result<OpenedFile> openForReading(const std::string& path, size_t maxBytes, FileKinds kinds);

/// "read PATH: WHY".
Error readError(const std::string& path, const std::string& why);

/// The error for a file larger than `maxBytes`: "read PATH: larger than N bytes".
Error tooLarge(const std::string& path, size_t maxBytes);

}  // namespace base::os
