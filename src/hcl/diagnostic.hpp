// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hcl {

/// A place in a source file: line and column from 1 (columns count grapheme clusters; a tab
/// is one column) and a byte offset from 0.
struct Pos {
  int line = 1;
  int column = 1;
  size_t byte = 0;

  friend bool operator==(const Pos&, const Pos&) = default;
};

/// A half-open range of a source file: `end` is the position just after the last character.
struct Range {
  std::shared_ptr<const std::string> filename;
  Pos start;
  Pos end;

  const std::string& file() const;
};

/// One problem report of the parser or the decoder; every one is an error.
struct Diagnostic {
  std::string summary;
  std::string detail;
  std::optional<Range> subject;  // absent when the file could not be read at all
};

using Diagnostics = std::vector<Diagnostic>;

/// True when there is at least one diagnostic.
bool hasErrors(const Diagnostics& diagnostics);

/// "file:line,col-col" for a one-line range, "file:line,col-line,col" otherwise.
std::string renderRange(const Range& range);

/// One line: the first diagnostic as "range: summary; detail", then ", and N other
/// diagnostic(s)" when there are more. A missing subject renders as "<no location>".
std::string render(const Diagnostics& diagnostics);

}  // namespace hcl
