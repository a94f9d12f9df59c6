// SPDX-License-Identifier: Apache-2.0
#include "ssh_config/ssh_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <utility>

#include "base/file.hpp"
#include "base/process.hpp"

namespace ssh_config {

// The settings a lookup applies. kCondition entries mark where each Host or Match block begins in
// the entry stream, so lookup can decide each block at its own place in file order.
enum class Keyword {
  kCondition,  // a Host or Match line: the condition of the lines after it
  kHostName,
  kPort,
  kUser,
  kIdentityFile,
  kIdentitiesOnly,
  kIdentityAgent,
  kProxyJump,
  kProxyCommand,
  kUserKnownHostsFile,
  kGlobalKnownHostsFile,
  kConnectTimeout,
};

// One per Host or Match line. Its index in conditions_ is how entries and child conditions refer
// to it. The parent chain lets a block read from an Included file hold only when the block around
// the Include also holds.
struct SshConfig::Condition {
  struct Criterion {
    std::string name;  // lower-cased: all, host, originalhost, user, localuser, exec, ...
    std::string list;  // its comma-separated patterns
    bool negated = false;
  };
  bool isMatch = false;
  std::vector<std::string> hostPatterns;  // a Host line's
  std::vector<Criterion> criteria;        // a Match line's
  int parent = -1;  // the condition an Include of this block's file sat under; -1: none
  // "path line N", used to prefix an error about this block.
  std::string where;
};

// One per applied line. Entries are kept in file order, with each Included file's lines inserted
// at the Include, so lookup's first-value-wins rule follows that order.
struct SshConfig::Entry {
  Keyword keyword;
  int condition;  // the block the line sits in (for kCondition, the one it starts); -1: none
  std::vector<std::string> args;
  std::string where;
};

namespace {

// OpenSSH's bound on nested Include.
constexpr int kMaxIncludeDepth = 16;
// 16 << 20 is 16,777,216 bytes, the read cap for the top file and for each Included file.
constexpr size_t kMaxConfigBytes = 16 << 20;

// Each byte goes through unsigned char because passing a negative char to tolower is undefined.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `text` against a "*" and "?" pattern, byte for byte: names and patterns are lower-cased once,
// as they are read.
bool matchExact(std::string_view text, std::string_view pattern) {
  // Greedy matching that backtracks only to the most recent '*'. starP is that star's position,
  // and starT is the text position it has consumed up to. Example: text "ab.c", pattern "a*c". 'a'
  // matches. The star sets starP=1, starT=1. 'c' fails against 'b', so p=2, t=2. It fails against
  // '.', so t=3. Then 'c' matches and the result is true.
  size_t t = 0, p = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      // On a mismatch, the last star swallows one more text byte and the rest of the pattern is
      // retried from just after the star.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  // Trailing stars match the empty rest, so "ab" matches "ab**".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// "~" alone or before a separator is `home`, as the local facts give it.
std::string expandTilde(std::string_view path, const std::string& home) {
  // Only "~" alone, or "~" followed by a character isPathSeparator accepts, is expanded; "~name"
  // stays as written. Example: "~/x" with home "/h" gives "/h/x".
  if (!path.starts_with('~') || (path.size() > 1 && !base::isPathSeparator(path[1])))
    return std::string(path);
  return home + std::string(path.substr(1));
}

// Maps a lower-cased keyword to what lookup applies, by a linear scan. Host, Match, Include,
// ProxyCommand and StrictHostKeyChecking are handled in parseLine before this is asked. nullopt
// makes parseLine ignore the line.
std::optional<Keyword> keywordOf(std::string_view name) {
  static const std::pair<std::string_view, Keyword> kKeywords[] = {
      {"hostname", Keyword::kHostName},
      {"port", Keyword::kPort},
      {"user", Keyword::kUser},
      {"identityfile", Keyword::kIdentityFile},
      {"identitiesonly", Keyword::kIdentitiesOnly},
      {"identityagent", Keyword::kIdentityAgent},
      {"proxyjump", Keyword::kProxyJump},
      {"proxycommand", Keyword::kProxyCommand},
      {"userknownhostsfile", Keyword::kUserKnownHostsFile},
      {"globalknownhostsfile", Keyword::kGlobalKnownHostsFile},
      {"connecttimeout", Keyword::kConnectTimeout},
  };
  for (const auto& [text, keyword] : kKeywords)
    if (text == name)
      return keyword;
  return std::nullopt;
}

// The words of a line after its keyword, as OpenSSH splits them: blanks separate, double or
// single quotes keep blanks, a backslash escapes a quote or itself, and a word starting with
// "#" begins a comment.
base::Result<std::vector<std::string>> splitWords(std::string_view text) {
  // Quotes may open in the middle of a word and are joined to it: a"b c"d gives the one word "ab
  // cd", and "" gives an empty word. '#' starts a comment only at the start of a word, so a#b
  // stays one word.
  std::vector<std::string> words;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < text.size() && blank(text[i]))
      ++i;
    if (i == text.size() || text[i] == '#')
      return words;
    std::string word;
    char quote = 0;
    // Inside quotes, blanks are kept. The word ends at the first blank outside quotes or at the
    // end of the text.
    for (; i < text.size() && (quote != 0 || !blank(text[i])); ++i) {
      char c = text[i];
      // The escape is checked before quotes, so \" adds a literal quote inside or outside quotes.
      // A backslash before any other character is kept as is.
      if (c == '\\' && i + 1 < text.size() &&
          (text[i + 1] == '"' || text[i + 1] == '\'' || text[i + 1] == '\\'))
        word += text[++i];
      else if (quote == 0 && (c == '"' || c == '\''))
        quote = c;
      else if (c == quote)
        quote = 0;
      else
        word += c;
    }
    // Text that ends inside a quote fails the whole line.
    if (quote != 0)
      return base::Error("unbalanced quotes");
    words.push_back(std::move(word));
  }
}

// Case-blind. On an unknown value it returns false and leaves `out` untouched, so the caller
// reports the value.
bool parseYesNo(std::string_view value, bool& out) {
  std::string v = lower(value);
  if (v == "yes" || v == "true") {
    out = true;
    return true;
  }
  if (v == "no" || v == "false") {
    out = false;
    return true;
  }
  return false;
}

// The whole text must be digits within [low, high], inclusive. from_chars takes a leading '-' but
// no '+' or blanks. So "22x", "" and, with high 65535, "65536" all give nullopt.
std::optional<int64_t> parseNumber(std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// The files a glob names, sorted; wildcards may stand in any part of the path.
std::vector<std::string> globFiles(const std::string& pattern) {
  namespace fs = std::filesystem;
  // A pattern with no wildcard is returned only if the file exists, so an Include of a missing
  // plain file reads nothing.
  if (pattern.find_first_of("*?") == std::string::npos)
    return base::fileMissing(pattern) ? std::vector<std::string>{}
                                      : std::vector<std::string>{pattern};
  // Split at the separators, keeping a leading root as the start.
  std::vector<std::string> parts;
  // start holds the root prefix: all leading separators for an absolute path, or empty for a
  // relative one.
  std::string start;
  size_t at = 0;
  while (at < pattern.size() && base::isPathSeparator(pattern[at]))
    start += pattern[at++];
  // For a drive form, start takes everything up to and including the first separator. Example:
  // "C:\cfg\*.conf" gives start "C:\" and at 3.
  if (start.empty() && pattern.size() > 2 && pattern[1] == ':') {  // a drive letter
    size_t end = pattern.find_first_of("/\\");
    start = pattern.substr(0, end == std::string::npos ? pattern.size() : end + 1);
    at = start.size();
  }
  // The rest is split at separators, and empty components from doubled or trailing separators are
  // dropped. The <= bound still reads the last component.
  for (size_t begin = at; begin <= pattern.size();) {
    size_t end = begin;
    while (end < pattern.size() && !base::isPathSeparator(pattern[end]))
      ++end;
    if (end > begin)
      parts.push_back(pattern.substr(begin, end - begin));
    begin = end + 1;
  }
  // Each component expands every path found so far into its matching children, one level at a
  // time, starting from the root.
  std::vector<std::string> found{start};
  for (size_t p = 0; p < parts.size(); ++p) {
    std::vector<std::string> next;
    for (const std::string& dir : found) {
      const std::string& part = parts[p];
      auto joined = [&](const std::string& name) {
        return dir.empty() ? name : base::joinPath(dir, name);
      };
      // A component without wildcards needs no directory read, only an existence check.
      if (part.find_first_of("*?") == std::string::npos) {
        if (!base::fileMissing(joined(part)))
          next.push_back(joined(part));
        continue;
      }
      std::error_code error;
      // A directory that cannot be read, or a read error partway through, just yields fewer names;
      // it never fails. An empty dir means the current directory, but names found there are not
      // prefixed with "./".
      fs::directory_iterator it(fs::path(dir.empty() ? "." : dir), error), end;
      for (; !error && it != end; it.increment(error)) {
        // The name goes through u8string so its bytes come out as UTF-8 whatever the platform's
        // native path encoding.
        std::u8string name8 = it->path().filename().u8string();
        std::string name(name8.begin(), name8.end());
        // As glob(3): a wildcard does not match a leading dot.
        if (name.starts_with('.') && !part.starts_with('.'))
          continue;
        // Names are not lower-cased, so file globs match case-sensitively against the pattern as
        // written.
        if (matchExact(name, part))
          next.push_back(joined(name));
      }
    }
    // Each level is sorted, so files are read in byte order of their full paths.
    std::sort(next.begin(), next.end());
    found = std::move(next);
  }
  return found;
}

}  // namespace

// The public form lower-cases both sides, so it matches case-blind; matchExact expects input
// already lowered.
bool matchPattern(std::string_view text, std::string_view pattern) {
  return matchExact(lower(text), lower(pattern));
}

namespace {

// A comma-separated list of patterns: a matching "!pattern" vetoes it, else any match holds.
bool matchesList(std::string_view text, std::string_view list) {
  // A list that is empty, or holds only negations, never matches. Example: "*.corp,!db.corp"
  // matches "web.corp" but not "db.corp". Empty items, as from ",," or a trailing comma, are
  // skipped.
  bool matched = false;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    std::string_view pattern = list.substr(start, comma - start);
    start = comma + 1;
    bool negated = pattern.starts_with('!');
    if (negated)
      pattern.remove_prefix(1);
    if (pattern.empty())
      continue;
    if (matchExact(text, pattern)) {
      if (negated)
        return false;
      matched = true;
    }
  }
  return matched;
}

// A Host line's patterns, each a word: as a list, a matching negation vetoes.
bool matchesHostLine(std::string_view host, const std::vector<std::string>& patterns) {
  // Same rules as matchesList, but each word is one pattern and commas are not split. Example:
  // Host * !bastion does not hold for "bastion".
  bool matched = false;
  for (const auto& word : patterns) {
    std::string_view pattern(word);
    bool negated = pattern.starts_with('!');
    if (negated)
      pattern.remove_prefix(1);
    if (matchExact(host, pattern)) {
      if (negated)
        return false;
      matched = true;
    }
  }
  return matched;
}

}  // namespace

// Reads files into a configuration's conditions and entries, Include by Include.
class Parser {
 public:
  explicit Parser(SshConfig& config) : config_(config) {}

  // condition starts at parent, so the lines of an Included file before its first Host or Match
  // sit under the Include's block. parseLine moves it forward at each Host or Match.
  base::Status parseText(std::string_view text, const std::string& path, int parent, int depth) {
    int condition = parent;
    int lineNo = 0;
    while (!text.empty()) {
      // The last line is read even without a trailing newline. The min keeps remove_prefix within
      // the text.
      size_t nl = std::min(text.find('\n'), text.size());
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(std::min(nl + 1, text.size()));
      ++lineNo;
      // Drops the '\r' of CRLF line ends.
      if (line.ends_with('\r'))
        line.remove_suffix(1);
      std::string where = fmt::format("{} line {}", path, lineNo);
      // Errors get the file and line. An error from an Included file is wrapped again at each
      // Include line on the way out, naming the whole chain.
      if (auto st = parseLine(line, where, parent, condition, depth); !st)
        return base::Error::wrap(where, st.error());
    }
    return base::Status::success();
  }

  // Used for Included files. A file that cannot be read stops the whole parse.
  base::Status parseFile(const std::string& path, int parent, int depth) {
    auto text = base::readFile(path, kMaxConfigBytes);
    if (!text)
      return base::Error::wrap("cannot read the ssh_config file", text.error());
    return parseText(*text, path, parent, depth);
  }

 private:
  base::Status parseLine(std::string_view line, const std::string& where, int parent,
                         int& condition, int depth) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == '#')
      return base::Status::success();
    line.remove_prefix(start);
    // The keyword ends at the first blank or '='.
    size_t end = std::min(line.find_first_of(" \t="), line.size());
    const std::string keyword = lower(line.substr(0, end));
    std::string_view rest = line.substr(end);
    // "Keyword value", "Keyword=value" and "Keyword = value" all read the same.
    size_t valueAt = rest.find_first_not_of(" \t");
    // One '=' after optional blanks is dropped. Example: "Port = 22" leaves " 22", whose word is
    // "22".
    if (valueAt != std::string_view::npos && rest[valueAt] == '=')
      rest.remove_prefix(valueAt + 1);
    // ProxyCommand keeps the rest of the line verbatim from its first non-blank, unsplit, so
    // quotes and '#' stay in the command. Example: "ProxyCommand=ssh -W %h:%p j" stores "ssh -W
    // %h:%p j".
    if (keyword == "proxycommand") {
      size_t at = rest.find_first_not_of(" \t");
      std::string command = at == std::string_view::npos ? "" : std::string(rest.substr(at));
      if (command.empty())
        return base::Error("missing argument for ProxyCommand");
      add(Keyword::kProxyCommand, condition, {std::move(command)}, where);
      return base::Status::success();
    }
    auto words = splitWords(rest);
    if (!words)
      return words.error();
    // A new block's parent is the file's parent, meaning the includer's block, not the previous
    // block. Blocks within one file therefore never nest.
    if (keyword == "host" || keyword == "match") {
      SshConfig::Condition c;
      c.parent = parent;
      c.where = where;
      if (keyword == "host") {
        if (words->empty())
          return base::Error("missing argument for Host");
        for (const std::string& word : *words)
          c.hostPatterns.push_back(lower(word));
      } else {
        c.isMatch = true;
        if (auto st = readCriteria(*words, c.criteria); !st)
          return st;
      }
      config_.conditions_.push_back(std::move(c));
      condition = static_cast<int>(config_.conditions_.size() - 1);
      // The kCondition entry marks where the block begins, so lookup decides it at that point in
      // the stream.
      add(Keyword::kCondition, condition, {}, where);
      return base::Status::success();
    }
    // An Include inherits the current block, so an Include under Host x is read only for hosts
    // matching x.
    if (keyword == "include")
      return include(*words, condition, depth);
    // This is not stored as an entry. "no", "off" or "accept-new" under any block, for any host,
    // sets the flag for the whole configuration.
    if (keyword == "stricthostkeychecking") {
      if (words->size() != 1)
        return base::Error("StrictHostKeyChecking takes one argument");
      std::string value = lower(words->front());
      if (value == "no" || value == "off" || value == "accept-new")
        config_.weakensHostKeyChecking_ = true;
      return base::Status::success();
    }
    std::optional<Keyword> known = keywordOf(keyword);
    if (!known)
      return base::Status::success();  // a keyword we do not apply
    if (words->empty())
      return base::Error(fmt::format("missing argument for {}", line.substr(0, end)));
    // Only the known-hosts keywords take several file names. Every other kept keyword takes
    // exactly one, so "Port 22 23" fails.
    bool lists = *known == Keyword::kUserKnownHostsFile || *known == Keyword::kGlobalKnownHostsFile;
    if (!lists && words->size() > 1)
      return base::Error(fmt::format("garbage at end of line: {}", (*words)[1]));
    add(*known, condition, std::move(*words), where);
    return base::Status::success();
  }

  // all, canonical and final take no argument. Each other criterion takes the next word as its
  // comma list. Example: "Match host *.corp !user root" gives host "*.corp" and a negated user
  // "root". An unknown criterion fails the parse.
  static base::Status readCriteria(const std::vector<std::string>& words,
                                   std::vector<SshConfig::Condition::Criterion>& criteria) {
    if (words.empty())
      return base::Error("missing argument for Match");
    for (size_t i = 0; i < words.size(); ++i) {
      SshConfig::Condition::Criterion c;
      std::string_view name = words[i];
      c.negated = name.starts_with('!');
      if (c.negated)
        name.remove_prefix(1);
      c.name = lower(name);
      if (c.name == "all" || c.name == "canonical" || c.name == "final") {
        criteria.push_back(std::move(c));
        continue;
      }
      if (c.name != "host" && c.name != "originalhost" && c.name != "user" &&
          c.name != "localuser" && c.name != "exec" && c.name != "tagged" &&
          c.name != "localnetwork")
        return base::Error(fmt::format("unsupported Match criterion {}", words[i]));
      if (i + 1 == words.size())
        return base::Error(fmt::format("missing argument for Match {}", c.name));
      ++i;
      // Host names match case-blind; user names as written.
      c.list = c.name == "host" || c.name == "originalhost" ? lower(words[i]) : words[i];
      criteria.push_back(std::move(c));
    }
    return base::Status::success();
  }

  // Relative patterns are resolved under home/.ssh. The top file is at depth 0, so Included files
  // can nest 16 deep before an Include fails.
  base::Status include(const std::vector<std::string>& globs, int condition, int depth) {
    if (globs.empty())
      return base::Error("missing argument for Include");
    if (depth >= kMaxIncludeDepth)
      return base::Error(fmt::format("Include nested more than {} deep", kMaxIncludeDepth));
    for (const auto& glob : globs) {
      std::string pattern = expandTilde(glob, config_.local_.home);
      // A pattern is absolute if it starts with a separator, or with a drive letter, colon and
      // separator. "C:foo" is not, and is joined under .ssh.
      bool absolute =
          !pattern.empty() &&
          (base::isPathSeparator(pattern[0]) ||
           (pattern.size() > 2 && pattern[1] == ':' && base::isPathSeparator(pattern[2])));
      if (!absolute)
        pattern = base::joinPath(base::joinPath(config_.local_.home, ".ssh"), pattern);
      // A glob that matches nothing adds nothing. The first file that fails aborts the Include.
      for (const std::string& file : globFiles(pattern))
        if (auto st = parseFile(file, condition, depth + 1); !st)
          return st;
    }
    return base::Status::success();
  }

  void add(Keyword keyword, int condition, std::vector<std::string> args,
           const std::string& where) {
    config_.entries_.push_back(SshConfig::Entry{keyword, condition, std::move(args), where});
  }

  SshConfig& config_;
};

// The top text is parsed with no parent block (-1) at depth 0. `local` supplies home and user for
// Include paths and lookups. The result is shared as const, so every lookup reads one immutable
// configuration.
base::Result<std::shared_ptr<const SshConfig>> SshConfig::parse(std::string_view text,
                                                                const std::string& path,
                                                                const Local& local) {
  auto config = std::make_shared<SshConfig>();
  config->local_ = local;
  Parser parser(*config);
  if (auto st = parser.parseText(text, path, -1, 0); !st)
    return st.error();
  return std::shared_ptr<const SshConfig>(std::move(config));
}

base::Result<std::shared_ptr<const SshConfig>> SshConfig::read(const std::string& path,
                                                               bool mustExist, const Local& local) {
  // A missing optional file gives an empty configuration, whose lookups return just the host's
  // defaults.
  if (!mustExist && base::fileMissing(path))
    return parse("", path, local);
  auto text = base::readFile(path, kMaxConfigBytes);
  if (!text)
    return base::Error::wrap("cannot read the ssh_config file", text.error());
  return parse(*text, path, local);
}

// Each comma-separated hop is [user@]host[:port], with brackets around a host such as an IPv6
// address. rfind lets the user part contain '@'. Example: "alice@j1:2222,[::1]:22" gives (alice,
// j1, 2222) and (::1, 22). "none" in any case gives no hops, and an empty value fails as an empty
// host.
base::Result<std::vector<Hop>> parseProxyJump(std::string_view value) {
  std::vector<Hop> hops;
  if (lower(value) == "none")
    return hops;
  for (size_t start = 0; start <= value.size();) {
    size_t comma = std::min(value.find(',', start), value.size());
    std::string_view text = value.substr(start, comma - start);
    start = comma + 1;
    Hop hop;
    if (size_t at = text.rfind('@'); at != std::string_view::npos) {
      hop.user = std::string(text.substr(0, at));
      text.remove_prefix(at + 1);
    }
    std::string_view port;
    // Brackets keep an address's colons out of port splitting. Anything after ']' must be empty or
    // ":port".
    if (text.starts_with('[')) {
      size_t close = text.find(']');
      if (close == std::string_view::npos)
        return base::Error(fmt::format("bad ProxyJump hop {}", value));
      hop.host = std::string(text.substr(1, close - 1));
      std::string_view after = text.substr(close + 1);
      if (!after.empty()) {
        if (!after.starts_with(':'))
          return base::Error(fmt::format("bad ProxyJump hop {}", value));
        port = after.substr(1);
      }
    } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
      hop.host = std::string(text.substr(0, colon));
      port = text.substr(colon + 1);
    } else {
      hop.host = std::string(text);
    }
    if (hop.host.empty())
      return base::Error(fmt::format("bad ProxyJump hop {}", value));
    // A trailing ':' with no digits, as in "j1:" or "[h]:", still goes through parseNumber and
    // fails.
    if (!port.empty() || text.ends_with(':')) {
      auto number = parseNumber(port, 1, 65535);
      if (!number)
        return base::Error(fmt::format("bad port in ProxyJump hop {}", value));
      hop.port = *number;
    }
    hops.push_back(std::move(hop));
  }
  return hops;
}

namespace {

// `text` with its "%" tokens replaced; a token not in `tokens` fails.
base::Result<std::string> expandTokens(
    std::string_view text, std::initializer_list<std::pair<char, std::string_view>> tokens,
    const std::string& where) {
  // "%%" gives "%". Replacement values are inserted as is and never rescanned. Example: "/k/%h"
  // with h "web" gives "/k/web".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 == text.size())
      return base::Error(fmt::format("{}: a lone % at the end of {}", where, text));
    char token = text[++i];
    if (token == '%') {
      out += '%';
      continue;
    }
    auto found = std::find_if(tokens.begin(), tokens.end(),
                              [token](const auto& t) { return t.first == token; });
    if (found == tokens.end())
      return base::Error(fmt::format("{}: unknown token %{} in {}", where, token, text));
    out += found->second;
  }
  return out;
}

// What a lookup has found so far.
struct Found {
  // Each optional stays empty until the first applying line sets it; later lines are ignored.
  // identityFiles instead collects every applying line.
  std::optional<std::string> hostName, user, identityAgent;
  std::optional<int64_t> port, connectTimeout;
  std::optional<bool> identitiesOnly;
  std::optional<std::vector<std::string>> userKnownHosts, globalKnownHosts;
  std::vector<std::pair<std::string, std::string>> identityFiles;  // value, where
  // The first of ProxyJump and ProxyCommand decides the route, as in OpenSSH.
  std::optional<std::pair<Keyword, std::string>> proxy;
  std::string proxyWhere;
};

}  // namespace

// Walks all entries once in order. Each block is decided at its kCondition entry, and each setting
// is applied only if its block chain holds, with the first value winning. Then paths get tilde and
// token expansion and the proxy choice is turned into hops or an error.
base::Result<HostConfig> SshConfig::lookup(std::string_view host, std::string_view user) const {
  // Host lines and Match originalhost compare against this lower-cased requested name.
  const std::string original = lower(host);
  Found found;
  // The remote user as Match user sees it: the server's own, else what the file said so far,
  // else the local user.
  auto remoteUser = [&]() -> std::string {
    if (!user.empty())
      return std::string(user);
    return found.user.value_or(local_.user);
  };
  // A block's state is set at its kCondition entry, which comes before every entry and Included
  // block under it. A state of -1 counts as not holding.
  std::vector<int8_t> state(conditions_.size(), -1);  // -1 not yet seen, 0 false, 1 true
  // A block holds only if it and every ancestor up its parent chain hold.
  auto active = [&](int condition) {
    for (int c = condition; c >= 0; c = conditions_[static_cast<size_t>(c)].parent)
      if (state[static_cast<size_t>(c)] != 1)
        return false;
    return true;
  };
  for (const Entry& entry : entries_) {
    if (entry.keyword == Keyword::kCondition) {
      const Condition& c = conditions_[static_cast<size_t>(entry.condition)];
      // If the includer's block does not hold, the whole Included block is false without testing
      // its patterns.
      if (c.parent >= 0 && !active(c.parent)) {
        state[static_cast<size_t>(entry.condition)] = 0;
        continue;
      }
      if (!c.isMatch) {
        state[static_cast<size_t>(entry.condition)] = matchesHostLine(original, c.hostPatterns);
        continue;
      }
      bool holds = true;
      const Condition::Criterion* exec = nullptr;
      // Criteria combine with AND. Match host tests the HostName found so far, so a HostName
      // applied by an earlier line changes what later Match host lines see.
      for (const auto& criterion : c.criteria) {
        bool result = true;
        const std::string current = found.hostName.value_or(original);
        // canonical, tagged and localnetwork always count as false here, so their negations hold.
        if (criterion.name == "all" || criterion.name == "final")
          result = true;
        else if (criterion.name == "canonical" || criterion.name == "tagged" ||
                 criterion.name == "localnetwork")
          result = false;
        else if (criterion.name == "host")
          result = matchesList(current, criterion.list);
        else if (criterion.name == "originalhost")
          result = matchesList(original, criterion.list);
        else if (criterion.name == "user")
          result = matchesList(remoteUser(), criterion.list);
        else if (criterion.name == "localuser")
          result = matchesList(local_.user, criterion.list);
        else if (criterion.name == "exec") {
          // exec is left out of the AND. The lookup fails only if all other criteria hold.
          // Example: for "Match host x exec cmd", a lookup of host y just skips the block.
          exec = &criterion;
          continue;
        }
        if (criterion.negated)
          result = !result;
        holds = holds && result;
      }
      if (holds && exec != nullptr) {
        return base::Error(
            fmt::format("{}: Match exec is not supported: tolvar runs no local commands", c.where));
      }
      state[static_cast<size_t>(entry.condition)] = holds;
      continue;
    }
    // Lines before any Host or Match in the top file have condition -1 and always apply.
    if (entry.condition >= 0 && !active(entry.condition))
      continue;
    // parseLine stores each setting with at least one argument, so front() has an element.
    const std::string& value = entry.args.front();
    switch (entry.keyword) {
      case Keyword::kCondition:
        break;
      case Keyword::kHostName:
        if (!found.hostName) {
          // Only %h, the requested name, and %% are allowed here. The result is lower-cased.
          auto expanded = expandTokens(value, {{'h', original}}, entry.where);
          if (!expanded)
            return expanded.error();
          found.hostName = lower(*expanded);
        }
        break;
      case Keyword::kPort:
        if (!found.port) {
          // A Port is checked only when it is the first to apply; a bad Port under a block that
          // does not hold is never read.
          auto port = parseNumber(value, 1, 65535);
          if (!port)
            return base::Error(fmt::format("{}: bad port {}", entry.where, value));
          found.port = port;
        }
        break;
      case Keyword::kUser:
        if (!found.user)
          found.user = value;
        break;
      case Keyword::kIdentityFile:
        // "none" adds nothing and leaves earlier files in place.
        if (lower(value) != "none")
          found.identityFiles.emplace_back(value, entry.where);
        break;
      case Keyword::kIdentitiesOnly:
        if (!found.identitiesOnly) {
          bool yes = false;
          if (!parseYesNo(value, yes))
            return base::Error(fmt::format("{}: bad IdentitiesOnly value {}", entry.where, value));
          found.identitiesOnly = yes;
        }
        break;
      case Keyword::kIdentityAgent:
        if (!found.identityAgent)
          found.identityAgent = value;
        break;
      case Keyword::kProxyJump:
      case Keyword::kProxyCommand:
        if (!found.proxy) {
          found.proxy.emplace(entry.keyword, value);
          found.proxyWhere = entry.where;
        }
        break;
      case Keyword::kUserKnownHostsFile:
        if (!found.userKnownHosts)
          found.userKnownHosts = entry.args;
        break;
      case Keyword::kGlobalKnownHostsFile:
        if (!found.globalKnownHosts)
          found.globalKnownHosts = entry.args;
        break;
      case Keyword::kConnectTimeout:
        if (!found.connectTimeout) {
          // "none" means 0. Otherwise the value must be 0 to 2^31 seconds, inclusive.
          auto seconds = lower(value) == "none" ? std::optional<int64_t>(0)
                                                : parseNumber(value, 0, int64_t{1} << 31);
          if (!seconds)
            return base::Error(fmt::format("{}: bad ConnectTimeout {}", entry.where, value));
          found.connectTimeout = seconds;
        }
        break;
    }
  }

  HostConfig out;
  out.hostName = found.hostName.value_or(original);
  out.port = found.port;
  // The file's User is reported only when the caller gave no user.
  if (user.empty())
    out.user = found.user;
  out.identitiesOnly = found.identitiesOnly.value_or(false);
  out.connectTimeout = found.connectTimeout;
  // %r is the caller's user, else the file's, else the local one. %p falls back to 22 when no Port
  // applied.
  const std::string finalUser = user.empty() ? found.user.value_or(local_.user) : std::string(user);
  const std::string port = std::to_string(found.port.value_or(22));
  // Tilde expansion comes first, then tokens: %d home, %u local user, %h resolved host name, %r
  // remote user, %n requested name, %p port. Example: "~/.ssh/id_%h" with home "/home/a" and
  // HostName "web" gives "/home/a/.ssh/id_web".
  auto path = [&](const std::string& value, const std::string& where) -> base::Result<std::string> {
    auto expanded = expandTokens(expandTilde(value, local_.home),
                                 {{'d', local_.home},
                                  {'u', local_.user},
                                  {'h', out.hostName},
                                  {'r', finalUser},
                                  {'n', original},
                                  {'p', port}},
                                 where);
    return expanded;
  };
  for (const auto& [value, where] : found.identityFiles) {
    auto expanded = path(value, where);
    if (!expanded)
      return expanded.error();
    out.identityFiles.push_back(std::move(*expanded));
  }
  if (found.identityAgent) {
    // "none" matches in any case, but "SSH_AUTH_SOCK" matches exactly and leaves identityAgent
    // unset. Anything else is expanded as a path.
    if (lower(*found.identityAgent) == "none") {
      out.identityAgent = "none";
    } else if (*found.identityAgent != "SSH_AUTH_SOCK") {  // that is: the environment's
      auto expanded = path(*found.identityAgent, "IdentityAgent");
      if (!expanded)
        return expanded.error();
      out.identityAgent = std::move(*expanded);
    }
  }
  // Both known-hosts lists go through one loop. "none" items are dropped, so a list of only "none"
  // gives an empty result for that kind.
  for (auto [files, into] : {std::pair{&found.userKnownHosts, &out.userKnownHostsFiles},
                             std::pair{&found.globalKnownHosts, &out.globalKnownHostsFiles}}) {
    if (!*files)
      continue;
    for (const auto& file : **files) {
      if (lower(file) == "none")
        continue;
      auto expanded = path(file, "known hosts file");
      if (!expanded)
        return expanded.error();
      into->push_back(std::move(*expanded));
    }
  }
  // ProxyCommand none means a direct route, and a later ProxyJump is not read. Any other
  // ProxyCommand fails. ProxyJump none gives no hops.
  if (found.proxy) {
    if (found.proxy->first == Keyword::kProxyCommand) {
      if (lower(found.proxy->second) != "none") {
        return base::Error(fmt::format(
            "{}: ProxyCommand is not supported: tolvar runs no local commands; use ProxyJump",
            found.proxyWhere));
      }
    } else {
      auto hops = parseProxyJump(found.proxy->second);
      if (!hops)
        return base::Error::wrap(found.proxyWhere, hops.error());
      out.proxyJump = std::move(*hops);
    }
  }
  return out;
}

}  // namespace ssh_config
