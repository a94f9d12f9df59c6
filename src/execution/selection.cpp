// SPDX-License-Identifier: Apache-2.0
#include "execution/selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/file.hpp"
#include "base/quote.hpp"

namespace execution {
namespace {

// A selection file holds names, not data: anything larger is a mistake.
constexpr size_t kMaxSelectionFileBytes = 16 << 20;

// Empty text is rejected, so an empty range item such as "[]", "[1,]" or "[1-]" is invalid. Signs
// and spaces are rejected before `from_chars` sees them.
bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(
             text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Fails on overflow as well as on trailing characters, so a bound too large for uint64 makes the
// range invalid.
bool readNumber(std::string_view digits, uint64_t& value) {
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

// Width is fixed only by a bound of two or more digits that starts with '0': "01" gives 2, "001"
// gives 3, and both "0" and "10" give 0.
size_t paddedWidth(std::string_view bound) {
  return bound.size() > 1 && bound[0] == '0' ? bound.size() : 0;
}

}  // namespace

// Turns the text into a list of pieces matched left to right. Neighbouring literal characters
// share one Text piece, and a run of '*' becomes one AnyRun piece.
base::Result<NamePattern> NamePattern::parse(std::string_view text) {
  NamePattern pattern;
  auto invalid = [&] {
    return base::Error(fmt::format("invalid range in pattern {}", base::quote(text)));
  };
  auto piece = [&](Piece::Kind kind) -> Piece& {
    pattern.pieces_.push_back(Piece{kind, {}, {}});
    return pattern.pieces_.back();
  };
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == '*') {
      if (pattern.pieces_.empty() || pattern.pieces_.back().kind != Piece::Kind::AnyRun)
        piece(Piece::Kind::AnyRun);
    } else if (c == '?') {
      piece(Piece::Kind::AnyOne);
    } else if (c == '[') {
      // The first ']' after '[' closes the range. A ']' met outside brackets falls through to
      // literal text, so "web]" matches itself.
      size_t close = text.find(']', at);
      if (close == std::string_view::npos)
        return invalid();
      Piece& ranges = piece(Piece::Kind::Ranges);
      std::string_view body = text.substr(at + 1, close - at - 1);
      // The bound is `<=` so that an empty body or a trailing comma yields one empty item, which
      // `allDigits` rejects.
      for (size_t start = 0; start <= body.size();) {
        // The last item has no comma, so it ends at the body's end. `start` then passes the size,
        // which ends the loop.
        size_t comma = std::min(body.find(',', start), body.size());
        std::string_view item = body.substr(start, comma - start);
        size_t dash = item.find('-');
        std::string_view low = item.substr(0, dash);
        // An item without '-' is a single value with low equal to high: "33" becomes 33-33.
        // "1-2-3" leaves "2-3" as the high bound, which fails `allDigits`.
        std::string_view high = dash == std::string_view::npos ? low : item.substr(dash + 1);
        Range range;
        if (!allDigits(low) || !allDigits(high) || !readNumber(low, range.low) ||
            !readNumber(high, range.high) || range.low > range.high)
          return invalid();
        // One padded bound fixes the width for the whole range: "[01-20]" has width 2, "[8-10]"
        // has width 0 and "[001-100]" has width 3.
        range.width = std::max(paddedWidth(low), paddedWidth(high));
        ranges.ranges.push_back(range);
        start = comma + 1;
      }
      // Jumps to the ']'. The loop's increment then steps past it.
      at = close;
    } else {
      if (pattern.pieces_.empty() || pattern.pieces_.back().kind != Piece::Kind::Text)
        piece(Piece::Kind::Text);
      pattern.pieces_.back().text += c;
    }
  }
  return pattern;
}

// An empty pattern counts as literal, because `all_of` over no pieces is true.
bool NamePattern::literal() const {
  return std::all_of(
      pieces_.begin(), pieces_.end(),
      [](const Piece& piece) { return piece.kind == Piece::Kind::Text; });
}

bool NamePattern::matches(std::string_view name) const {
  return matchFrom(0, name);
}

// Backtracking match: each piece consumes a prefix of `name` and recurses on the rest. The match
// succeeds only when the pieces and the name run out together.
bool NamePattern::matchFrom(size_t index, std::string_view name) const {
  if (index == pieces_.size())
    return name.empty();
  const Piece& piece = pieces_[index];
  switch (piece.kind) {
    case Piece::Kind::Text:
      return name.substr(0, piece.text.size()) == piece.text &&
             matchFrom(index + 1, name.substr(piece.text.size()));
    case Piece::Kind::AnyOne:
      return !name.empty() && matchFrom(index + 1, name.substr(1));
    case Piece::Kind::AnyRun:
      // Tries every split, from the empty run up to the whole rest: "a*b*c" on "aXXbYc" succeeds
      // once the first '*' has taken "XX".
      for (size_t skip = 0; skip <= name.size(); ++skip)
        if (matchFrom(index + 1, name.substr(skip)))
          return true;
      return false;
    case Piece::Kind::Ranges: {
      size_t digits = 0;
      // Measures the run of leading digits. Each prefix of that run is a candidate number, so
      // "[1-2]" on "12-1" tries 1 and then 12.
      while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
        ++digits;
      for (size_t length = 1; length <= digits; ++length) {
        std::string_view number = name.substr(0, length);
        uint64_t value = 0;
        // A prefix that overflows means every longer prefix overflows too, so trying stops.
        if (!readNumber(number, value))
          break;
        // A lone "0" counts as unpadded, so "web[0-3]" matches web0.
        bool unpadded = length == 1 || number[0] != '0';
        bool inRange = std::any_of(piece.ranges.begin(), piece.ranges.end(), [&](const Range& r) {
          // A width-0 range takes only unpadded numbers, and a fixed width demands exactly that
          // many digits. For "web[01-03]", web1 has length 1, not 2, and fails, while web01 is
          // length 2 with value 1 and matches. For "[8-10]", "09" is padded and fails.
          bool widthFits = r.width == 0 ? unpadded : length == r.width;
          return widthFits && value >= r.low && value <= r.high;
        });
        if (inRange && matchFrom(index + 1, name.substr(length)))
          return true;
      }
      return false;
    }
  }
  return false;
}

// Both lists are compiled before any matching, so a malformed skip pattern fails the selection
// too. Only wanted patterns must match an action; a skip pattern that matches nothing is allowed.
base::Result<std::vector<const config::Action*>> selectActions(const config::Config& config,
                                                               const Selection& selection) {
  auto compile = [](const std::vector<std::string>& texts)
      -> base::Result<std::vector<std::pair<std::string, NamePattern>>> {
    std::vector<std::pair<std::string, NamePattern>> patterns;
    for (const std::string& text : texts) {
      auto pattern = NamePattern::parse(text);
      if (!pattern)
        return pattern.error();
      patterns.emplace_back(text, std::move(*pattern));
    }
    return patterns;
  };
  auto wanted = compile(selection.actions);
  if (!wanted)
    return wanted.error();
  auto skipped = compile(selection.skipActions);
  if (!skipped)
    return skipped.error();

  for (const auto& [text, pattern] : *wanted) {
    bool found =
        std::any_of(config.Actions.begin(), config.Actions.end(),
                    [&](const config::Action& action) { return pattern.matches(action.Name); });
    if (!found)
      return base::Error(fmt::format("no action matches {}", base::quote(text)));
  }
  auto anyMatches = [](const auto& patterns, const std::string& name) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const auto& entry) { return entry.second.matches(name); });
  };
  std::vector<const config::Action*> selected;
  for (const config::Action& action : config.Actions) {
    // An empty wanted list takes every action. Skips win over wanted names, and the result keeps
    // file order.
    if (!wanted->empty() && !anyMatches(*wanted, action.Name))
      continue;
    if (anyMatches(*skipped, action.Name))
      continue;
    selected.push_back(&action);
  }
  return selected;
}

namespace {

enum class Sign { Union, Intersect, Exclude };

// One server pattern of --limit or --exclude, with what it does to the set.
struct ServerPattern {
  Sign sign = Sign::Union;
  std::string text;  // as written, for the message when it matches nothing
  bool byTag = false;
  std::string tagKey;
  std::optional<std::string> tagValue;
  std::optional<NamePattern> name;
  bool matchedAny = false;

  // A name pattern is always set when `byTag` is false, because `addPattern` fills it in that
  // branch. Only the first tag with the key is looked at.
  bool matches(const config::Server& server) const {
    if (!byTag)
      return name->matches(server.Name);
    auto tag = std::find_if(server.Tags.begin(), server.Tags.end(),
                            [&](const auto& entry) { return entry.first == tagKey; });
    if (tag == server.Tags.end())
      return false;
    // "tag:role=" asks for an empty value, so it keeps web1, while "tag:role" wants a non-empty
    // value and leaves web1 out.
    return tagValue ? tag->second == *tagValue : !tag->second.empty();
  }
};

// Declared ahead because `addPattern` and `addFilePatterns` call each other.
base::Status addPattern(std::vector<ServerPattern>& patterns, Sign sign, std::string_view body,
                        bool fromFile);

base::Status addFilePatterns(std::vector<ServerPattern>& patterns, Sign sign,
                             const std::string& path) {
  auto text = base::readFile(path, kMaxSelectionFileBytes, base::FileKinds::AnyReadable);
  if (!text)
    return base::Error::wrap(fmt::format("failed to read selection file {}", path), text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A last line without a newline is still taken. `remove_prefix` is capped so that it never
    // passes the end.
    size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // '#' starts a comment anywhere on a line, even in the middle of a pattern.
    line = line.substr(0, line.find('#'));
    // Trims spaces, tabs and CR, so CRLF files work. A line left empty is skipped and is not an
    // error.
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
      continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    // `fromFile` stops "@" from being followed again, so a file cannot include another file. The
    // caller's sign applies to every line, and a leading '!' or '&' in the file stays part of the
    // pattern.
    if (base::Status added = addPattern(patterns, sign, line, true); !added)
      return added;
  }
  return base::Status::success();
}

base::Status addPattern(std::vector<ServerPattern>& patterns, Sign sign, std::string_view body,
                        bool fromFile) {
  // Also reached by a bare "!" or "&", whose body is empty once the prefix is removed.
  if (body.empty())
    return base::Error("empty server pattern");
  if (body[0] == '@' && !fromFile)
    return addFilePatterns(patterns, sign, std::string(body.substr(1)));
  ServerPattern pattern;
  pattern.sign = sign;
  pattern.text = std::string(body);
  // The split is at the first '=': "tag:role=" gives an empty value that is present, while "tag:"
  // and "tag:=x" fail for the empty key.
  if (body.substr(0, 4) == "tag:") {
    std::string_view tag = body.substr(4);
    size_t equals = tag.find('=');
    pattern.byTag = true;
    pattern.tagKey = std::string(tag.substr(0, equals));
    if (equals != std::string_view::npos)
      pattern.tagValue = std::string(tag.substr(equals + 1));
    if (pattern.tagKey.empty())
      return base::Error(fmt::format("invalid server pattern {}: no tag name", base::quote(body)));
  } else {
    auto name = NamePattern::parse(body);
    if (!name)
      return name.error();
    pattern.name = std::move(*name);
  }
  patterns.push_back(std::move(pattern));
  return base::Status::success();
}

}  // namespace

base::Result<ServerFilter> ServerFilter::build(const config::Config& config,
                                               const Selection& selection) {
  std::vector<ServerPattern> patterns;
  for (const std::string& item : selection.limit) {
    char first = item.empty() ? '\0' : item[0];
    // Only `--limit` items carry a sign prefix. `--exclude` items are taken as written, so a
    // leading '!' there stays part of the pattern.
    Sign sign = first == '!' ? Sign::Exclude : first == '&' ? Sign::Intersect : Sign::Union;
    std::string_view body =
        sign == Sign::Union ? std::string_view(item) : std::string_view(item).substr(1);
    if (base::Status added = addPattern(patterns, sign, body, false); !added)
      return added.error();
  }
  for (const std::string& item : selection.exclude)
    if (base::Status added = addPattern(patterns, Sign::Exclude, item, false); !added)
      return added.error();

  // With no plain pattern, every server starts out in the union: "&tag:canary" alone keeps web03
  // and db2.
  bool anyUnion = std::any_of(patterns.begin(), patterns.end(),
                              [](const ServerPattern& p) { return p.sign == Sign::Union; });
  ServerFilter filter;
  for (const config::Server& server : config.Servers) {
    bool inUnion = !anyUnion;
    bool inAll = true;
    bool excluded = false;
    // Every pattern is tried on every server, with no early exit, so `matchedAny` is complete for
    // the check below.
    for (ServerPattern& pattern : patterns) {
      bool match = pattern.matches(server);
      pattern.matchedAny = pattern.matchedAny || match;
      if (pattern.sign == Sign::Union)
        inUnion = inUnion || match;
      else if (pattern.sign == Sign::Intersect)
        inAll = inAll && match;
      else
        excluded = excluded || match;
    }
    if (inUnion && inAll && !excluded)
      filter.kept_.insert(&server);
  }
  // Exclude and tag patterns may match nothing: "tag:nothing" keeps nothing, and `--exclude
  // nothing*` keeps all. The first unmatched plain or '&' name pattern, in the given order, is the
  // one reported.
  for (const ServerPattern& pattern : patterns)
    if (pattern.sign != Sign::Exclude && !pattern.byTag && !pattern.matchedAny)
      return base::Error(fmt::format("no server matches {}", base::quote(pattern.text)));
  return filter;
}

bool ServerFilter::keeps(const config::Server& server) const {
  // Looks up by address, so a copy of a config server is never kept.
  return kept_.contains(&server);
}

}  // namespace execution
