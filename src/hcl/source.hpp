// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hcl/diagnostic.hpp"

namespace hcl {

/// A half-open byte range [begin, end) of one source text.
struct Span {
  size_t begin = 0;
  size_t end = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

/// Turns byte offsets of one source text into line/column positions. The table of line
/// starts is built on first use; lookups are safe from several threads at once.
class Source {
 public:
  /// `text` must outlive this object; `filename` labels every range it makes.
  Source(std::shared_ptr<const std::string> filename, std::string_view text);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  /// The text the offsets refer to.
  std::string_view text() const { return text_; }
  /// The shared file name.
  const std::shared_ptr<const std::string>& filename() const { return filename_; }

  /// Line and column (grapheme clusters from the line start, from 1) of byte `offset`;
  /// offsets past the end are clamped to the end.
  Pos pos(size_t offset) const;
  /// The range of bytes [begin, end).
  Range range(size_t begin, size_t end) const;
  /// The range of `span`.
  Range range(Span span) const { return range(span.begin, span.end); }

 private:
  void buildLines() const;

  std::shared_ptr<const std::string> filename_;
  std::string_view text_;
  mutable std::once_flag linesBuilt_;
  mutable std::vector<size_t> lineStarts_;
  struct ColumnCache;
  mutable std::mutex cacheMutex_;
  mutable std::unique_ptr<ColumnCache> cache_;
};

/// The number of grapheme clusters in `text` (an invalid UTF-8 byte counts as one).
size_t countGraphemes(std::string_view text);

}  // namespace hcl
