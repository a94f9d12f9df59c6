// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace execution {

/// A name pattern as operators write host lists: literal text, "*" (any run), "?" (one byte)
/// and numeric ranges in brackets, "web[01-20,33]", where a bound written with leading zeros
/// fixes the width ("web[01-03]" matches web01, not web1).
class NamePattern {
 public:
  /// Fails with "invalid range in pattern %q" for an unclosed or malformed bracket.
  static base::Result<NamePattern> parse(std::string_view text);
  bool matches(std::string_view name) const;
  /// True when the pattern holds no "*", "?" or range: it can only match itself.
  bool literal() const;

 private:
  struct Range {
    uint64_t low = 0;
    uint64_t high = 0;
    size_t width = 0;  // digits a padded bound fixes; 0 = written without leading zeros
  };
  struct Piece {
    enum class Kind { Text, AnyRun, AnyOne, Ranges } kind = Kind::Text;
    std::string text;
    std::vector<Range> ranges;
  };
  bool matchFrom(size_t piece, std::string_view name) const;

  std::vector<Piece> pieces_;
};

/// What the operator chose on the command line; empty lists leave everything in.
struct Selection {
  std::vector<std::string> actions;      // names or globs of the actions to run
  std::vector<std::string> skipActions;  // names or globs of actions to leave out
  std::vector<std::string> limit;        // server patterns; "!" excludes, "&" intersects
  std::vector<std::string> exclude;      // server patterns, each one excluding

  bool narrowsServers() const { return !limit.empty() || !exclude.empty(); }
  bool any() const { return narrowsServers() || !actions.empty() || !skipActions.empty(); }
};

/// The selected actions in file order: those `selection.actions` names (all when empty), less
/// those `selection.skipActions` names. Fails when a name or glob of `selection.actions`
/// matches no action of the file.
base::Result<std::vector<const config::Action*>> selectActions(const config::Config& config,
                                                               const Selection& selection);

/// The servers of the file that `--limit` and `--exclude` keep: the union of the plain
/// patterns (every server when there is none), then each "&" pattern intersected, then the "!"
/// and `--exclude` patterns taken out. A pattern is a name pattern, "tag:KEY" (a non-empty
/// value), "tag:KEY=VALUE" (that value), or "@FILE" (the patterns in FILE, one a line, "#"
/// comments and blank lines left out). Fails when a plain or "&" name pattern matches no server
/// of the file, or a file cannot be read.
class ServerFilter {
 public:
  static base::Result<ServerFilter> build(const config::Config& config, const Selection& selection);
  /// True for a server that the selection keeps; `server` must belong to the config.
  bool keeps(const config::Server& server) const;

 private:
  std::unordered_set<const config::Server*> kept_;
};

}  // namespace execution
