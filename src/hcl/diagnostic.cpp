// SPDX-License-Identifier: Apache-2.0
#include "hcl/diagnostic.hpp"

namespace hcl {

namespace {
constexpr std::string_view kNoLocation = "<no location>";
}  // namespace

const std::string& Range::file() const {
  // A function-local static lets the reference outlive the call when `filename` is null; returning
  // a temporary would leave it dangling.
  static const std::string empty;
  return filename ? *filename : empty;
}

bool hasErrors(const Diagnostics& diagnostics) {
  return !diagnostics.empty();
}

std::string renderRange(const Range& range) {
  // A range on one line names that line once, so 3,3 to 3,7 renders as "file:3,3-7".
  if (range.start.line == range.end.line) {
    return range.file() + ":" + std::to_string(range.start.line) + "," +
           std::to_string(range.start.column) + "-" + std::to_string(range.end.column);
  }
  // A range spanning lines names both ends, so 1,11 to 2,1 renders as "file:1,11-2,1".
  return range.file() + ":" + std::to_string(range.start.line) + "," +
         std::to_string(range.start.column) + "-" + std::to_string(range.end.line) + "," +
         std::to_string(range.end.column);
}

std::string render(const Diagnostics& diagnostics) {
  if (diagnostics.empty())
    return {};
  const Diagnostic& first = diagnostics.front();
  std::string where = first.subject ? renderRange(*first.subject) : std::string(kNoLocation);
  std::string line = where + ": " + first.summary + "; " + first.detail;
  // Only the first diagnostic is shown in full; three diagnostics add ", and 2 other
  // diagnostic(s)".
  if (diagnostics.size() > 1)
    line += ", and " + std::to_string(diagnostics.size() - 1) + " other diagnostic(s)";
  return line;
}

}  // namespace hcl
