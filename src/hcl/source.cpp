// SPDX-License-Identifier: Apache-2.0
#include "hcl/source.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace hcl {

Source::Source(std::shared_ptr<const std::string> filename, std::string_view text)
    : filename_(std::move(filename)), text_(text) {}

void Source::buildLines() const {
  lineStarts_.push_back(0);
  for (size_t i = 0; i < text_.size(); ++i) {
    // A lone CR does not end a line; in CR LF the LF does.
    if (text_[i] == '\n')
      lineStarts_.push_back(i + 1);
  }
}

namespace {

// Counts grapheme clusters that start before a byte offset, one code point at a time, so that
// a count can be resumed where an earlier one stopped.
struct ClusterScan {
  size_t pos = 0;  // next code point to look at
  size_t count = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;

  // Advances over every code point that starts before `limit`; the last one may end after it.
  void advance(std::string_view text, size_t limit) {
    while (pos < limit && pos < text.size()) {
      base::Rune r = base::runeAt(text, pos);
      if (r.code < 0) {
        // A byte that is not UTF-8 stands alone as one column.
        ++count;
        previous = -1;
        state = 0;
        ++pos;
        continue;
      }
      if (previous < 0 || utf8proc_grapheme_break_stateful(previous, r.code, &state))
        ++count;
      previous = r.code;
      pos += r.length;
    }
  }
};

}  // namespace

size_t countGraphemes(std::string_view text) {
  ClusterScan scan;
  scan.advance(text, text.size());
  return scan.count;
}

struct Source::ColumnCache {
  size_t lineStart = std::string::npos;
  ClusterScan scan;
};

Source::~Source() = default;

Pos Source::pos(size_t offset) const {
  std::call_once(linesBuilt_, [this] { buildLines(); });
  offset = std::min(offset, text_.size());
  auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
  size_t line = static_cast<size_t>(it - lineStarts_.begin());  // 1-based
  size_t start = lineStarts_[line - 1];
  Pos p;
  p.line = static_cast<int>(line);
  p.byte = offset;
  // Positions are mostly asked for in file order, so the scan of the line resumes where the
  // last one stopped; a long line with many problems on it thus costs one pass, not many.
  std::lock_guard<std::mutex> lock(cacheMutex_);
  if (!cache_)
    cache_ = std::make_unique<ColumnCache>();
  ColumnCache& c = *cache_;
  if (c.lineStart != start || c.scan.pos > offset) {
    c.lineStart = start;
    c.scan = ClusterScan{};
    c.scan.pos = start;
  }
  c.scan.advance(text_, offset);
  p.column = static_cast<int>(1 + c.scan.count);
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
