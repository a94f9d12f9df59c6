#include "hcl/source.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace hcl {

Source::Source(std::shared_ptr<const std::string> filename, std::string_view text)
    : filename_(std::move(filename)), text_(text) {}

void Source::buildLines() const {
  lineStarts_.push_back(0);
  for (size_t i = 0; i < text_.size(); ++i) {
    // A lone CR does not end a line; in CR LF the LF does.
    if (text_[i] == '\n') {
      lineStarts_.push_back(i + 1);
    }
  }
}

size_t countGraphemes(std::string_view text) {
  size_t count = 0;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      // A byte that is not UTF-8 stands alone as one column.
      ++count;
      previous = -1;
      state = 0;
      ++i;
      continue;
    }
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      ++count;
    }
    previous = cp;
    i += static_cast<size_t>(n);
  }
  return count;
}

Pos Source::pos(size_t offset) const {
  std::call_once(linesBuilt_, [this] { buildLines(); });
  offset = std::min(offset, text_.size());
  auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
  size_t line = static_cast<size_t>(it - lineStarts_.begin());  // 1-based
  size_t start = lineStarts_[line - 1];
  Pos p;
  p.line = static_cast<int>(line);
  p.column = static_cast<int>(1 + countGraphemes(text_.substr(start, offset - start)));
  p.byte = offset;
  return p;
}

Range Source::range(size_t begin, size_t end) const {
  Range r;
  r.filename = filename_;
  r.start = pos(begin);
  r.end = end == begin ? r.start : pos(std::max(begin, end));
  return r;
}

}  // namespace hcl
