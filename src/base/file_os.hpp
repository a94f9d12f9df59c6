#pragma once

// The operating system's half of file reading, behind readFile and forEachLine.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"

namespace base::os {

/// Opens `path` as readFile describes, tells `size` the size the file claims (0 when it
/// claims none: a pipe, a file in /proc), then hands `piece` its contents a buffer at a time,
/// failing once they pass `maxBytes`.
Status readPieces(const std::string& path, size_t maxBytes, FileKinds kinds,
                  const std::function<void(size_t)>& size,
                  const std::function<void(std::string_view)>& piece);

/// The error for a file larger than `maxBytes`: "read PATH: larger than N bytes".
Error tooLarge(const std::string& path, size_t maxBytes);

}  // namespace base::os
