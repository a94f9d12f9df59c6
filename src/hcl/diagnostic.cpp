#include "hcl/diagnostic.hpp"

#include <fmt/format.h>

namespace hcl {

namespace {
constexpr std::string_view kNoLocation = "<no location>";
}  // namespace

const std::string& Range::file() const {
  static const std::string empty;
  return filename ? *filename : empty;
}

bool hasErrors(const Diagnostics& diagnostics) {
  for (const auto& d : diagnostics) {
    if (d.severity == Severity::Error) {
      return true;
    }
  }
  return false;
}

std::string renderRange(const Range& range) {
  if (range.start.line == range.end.line) {
    return fmt::format("{}:{},{}-{}", range.file(), range.start.line, range.start.column,
                       range.end.column);
  }
  return fmt::format("{}:{},{}-{},{}", range.file(), range.start.line, range.start.column,
                     range.end.line, range.end.column);
}

std::string render(const Diagnostics& diagnostics) {
  if (diagnostics.empty()) {
    return {};
  }
  const Diagnostic& first = diagnostics.front();
  std::string where = first.subject ? renderRange(*first.subject) : std::string(kNoLocation);
  std::string line = fmt::format("{}: {}; {}", where, first.summary, first.detail);
  if (diagnostics.size() > 1) {
    line += fmt::format(", and {} other diagnostic(s)", diagnostics.size() - 1);
  }
  return line;
}

}  // namespace hcl
