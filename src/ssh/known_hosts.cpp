// SPDX-License-Identifier: Apache-2.0
#include "ssh/known_hosts.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "ssh/dial.hpp"

namespace ssh {

namespace {

std::string keyTypeName(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name != nullptr ? name : "unknown";
}

// The host-key algorithms a key of type `keyType` can verify.
std::vector<std::string_view> algorithmsFor(std::string_view keyType) {
  if (keyType == "ssh-rsa")
    return {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"};
  for (std::string_view plain :
       {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"})
    if (keyType == plain)
      return {plain};
  return {};
}

// A list of a few hundred thousand hosts stays far below this.
constexpr size_t kMaxKnownHostsBytes = 64 << 20;

// `text` against a pattern of "*" (any run of characters) and "?" (any one character).
bool matchPattern(std::string_view text, std::string_view pattern) {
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
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

enum class PatternMatch { kNone, kPositive, kNegated };

// Calls `visit` with each pattern of a comma-separated list, a leading "!" included, until it
// returns false.
template <class Visit>
void forEachPattern(std::string_view list, Visit visit) {
  for (size_t start = 0; start < list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    if (!visit(list.substr(start, comma - start)))
      return;
    start = comma + 1;
  }
}

// A comma-separated list of lower-cased patterns, each possibly negated with "!", compared with
// a lower-case `name`: a matching negated pattern vetoes the list whatever else matches.
PatternMatch matchPatternList(std::string_view name, std::string_view list) {
  // OpenSSH gives up on a list holding a pattern of 1023 bytes or more.
  constexpr size_t kMaxPattern = 1022;
  PatternMatch result = PatternMatch::kNone;
  forEachPattern(list, [&](std::string_view pattern) {
    bool negated = pattern.starts_with('!');
    if (negated)
      pattern.remove_prefix(1);
    if (pattern.size() > kMaxPattern) {
      result = PatternMatch::kNone;
      return false;
    }
    if (matchPattern(name, pattern)) {
      if (negated) {
        result = PatternMatch::kNegated;
        return false;
      }
      result = PatternMatch::kPositive;
    }
    return true;
  });
  return result;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0)
    return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0)
    return std::nullopt;
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A hashed name, "|1|<salt>|<HMAC-SHA1 of the name keyed with the salt>", both in base64.
bool matchHashed(std::string_view name, std::string_view field) {
  constexpr std::string_view kMagic = "|1|";
  if (!field.starts_with(kMagic))
    return false;
  std::string_view rest = field.substr(kMagic.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos)
    return false;
  auto salt = base64Decode(rest.substr(0, bar));
  if (!salt || salt->size() != 20)
    return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac.data(),
           &macLen) == nullptr)
    return false;
  std::string expected = std::string(kMagic) + base64Encode(*salt) + "|" +
                         base64Encode({reinterpret_cast<const char*>(mac.data()), macLen});
  return expected == field;
}

// Whether a line's host field lists `name`, by OpenSSH's rules: one hashed name, or patterns
// (lower-cased as the file is read).
bool hostFieldLists(std::string_view name, std::string_view field) {
  if (field.starts_with("|"))
    return matchHashed(name, field);
  return matchPatternList(name, field) == PatternMatch::kPositive;
}

// The next blank-separated field of `rest`, taken off its front.
std::string_view nextField(std::string_view& rest) {
  size_t start = std::min(rest.find_first_not_of(' '), rest.size());
  size_t end = std::min(rest.find(' ', start), rest.size());
  std::string_view field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

// The public key of "<type> <base64>", when the two agree.
KeyPtr parsePublicKey(std::string_view type, std::string_view base64) {
  std::string typeName(type);
  enum ssh_keytypes_e keyType = ssh_key_type_from_name(typeName.c_str());
  if (keyType == SSH_KEYTYPE_UNKNOWN)
    return nullptr;
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(std::string(base64).c_str(), keyType, &raw) != SSH_OK)
    return nullptr;
  KeyPtr key(raw);
  if (ssh_key_type(key.get()) != keyType)
    return nullptr;
  return key;
}

}  // namespace

base::Result<std::string> knownHostsPath() {
  auto home = base::homeDirectory();
  if (!home)
    return base::Error::wrap("cannot find the known_hosts file", home.error());
  return base::joinPath(base::joinPath(*home, ".ssh"), "known_hosts");
}

std::string knownHostsName(std::string_view host, int64_t port) {
  std::string name(unbracketHost(host));
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (port == 22)
    return name;
  return fmt::format("[{}]:{}", name, port);
}

namespace {

// What tells one version of a file from another without reading it.
struct Stamp {
  bool exists = false;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
  bool operator==(const Stamp&) const = default;
};

// None when the file's state cannot be told, so that it is read again each time.
std::optional<Stamp> stampOf(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(std::u8string(path.begin(), path.end()));
  std::error_code error;
  fs::file_status status = fs::status(file, error);
  if (status.type() == fs::file_type::not_found)
    return Stamp{};
  if (error || !fs::is_regular_file(status))
    return std::nullopt;
  Stamp stamp{true, fs::file_size(file, error), {}};
  if (!error)
    stamp.modified = fs::last_write_time(file, error);
  if (error)
    return std::nullopt;
  return stamp;
}

// A write within the file system's timestamp granularity of the one we saw would leave the
// same stamp, so a file changed that recently is not trusted to be the one we read.
bool settled(const Stamp& stamp, std::filesystem::file_time_type before) {
  return !stamp.exists || stamp.modified + std::chrono::milliseconds(50) < before;
}

// The run's list: one for all connections, read under the lock so that the connections of a
// parallel run that start together read it once between them.
struct SharedList {
  std::mutex mutex;
  std::string path;
  std::optional<Stamp> stamp;  // none: read again on the next lookup
  std::shared_ptr<const KnownHosts> hosts;
};

base::Result<std::shared_ptr<const KnownHosts>> sharedKnownHosts(const std::string& path) {
  // One slot per file; the operator's list is nearly always the only one.
  static std::mutex slotsMutex;
  static std::map<std::string, SharedList, std::less<>> slots;
  SharedList* slot = nullptr;
  {
    std::lock_guard lock(slotsMutex);
    slot = &slots[path];
  }
  SharedList& shared = *slot;
  const auto before = std::filesystem::file_time_type::clock::now();
  const std::optional<Stamp> stamp = stampOf(path);
  std::lock_guard lock(shared.mutex);
  if (shared.hosts && stamp && shared.path == path && shared.stamp == stamp)
    return shared.hosts;
  auto hosts = KnownHosts::read(path);
  if (!hosts)
    return hosts.error();
  shared.path = path;
  shared.hosts = *hosts;
  shared.stamp = stamp && settled(*stamp, before) ? stamp : std::nullopt;
  return hosts;
}

// The lines of `text`, without their "\n", a last line without one included.
template <class Visit>
void forEachLineOf(std::string_view text, Visit visit) {
  while (!text.empty()) {
    size_t nl = std::min(text.find('\n'), text.size());
    visit(text.substr(0, nl));
    text.remove_prefix(std::min(nl + 1, text.size()));
  }
}

}  // namespace

base::Result<std::shared_ptr<const KnownHosts>> KnownHosts::read(const std::string& path) {
  auto text = base::readFile(path, kMaxKnownHostsBytes);
  if (!text) {
    if (!base::fileMissing(path))
      return base::Error::wrap("cannot read the known_hosts file", text.error());
    auto hosts = std::make_shared<KnownHosts>();
    hosts->path_ = path;
    hosts->missing_ = true;
    return std::shared_ptr<const KnownHosts>(std::move(hosts));
  }
  return parse(path, std::move(*text));
}

base::Result<std::shared_ptr<const KnownHosts>> KnownHosts::parse(const std::string& path,
                                                                  std::string text) {
  if (auto encoding = base::wideEncoding(text)) {
    return base::Error(
        fmt::format("cannot read the known_hosts file: {} is encoded in {}; save it as UTF-8", path,
                    *encoding));
  }
  auto hosts = std::make_shared<KnownHosts>();
  hosts->path_ = path;
  hosts->text_ = std::move(text);
  hosts->index();
  return std::shared_ptr<const KnownHosts>(std::move(hosts));
}

// Lines in file order; "@revoked" and "@cert-authority" lines are marked (the latter only say
// that the host is not new, since we accept no certificates), unknown markers left out. Host fields
// are lower-cased in place: patterns match case-blind, and hashed names are left as they are.
void KnownHosts::index() {
  std::replace(text_.begin(), text_.end(), '\t', ' ');
  std::string_view text(text_);
  // Notepad starts a UTF-8 file with a byte order mark.
  if (text.starts_with("\xEF\xBB\xBF"))
    text.remove_prefix(3);
  // Room for every line at once: growing piecemeal would copy them into fresh pages, and page
  // faults are most of what reading a large file costs.
  const auto lineCount = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  lines_.reserve(lineCount);
  byName_.reserve(lineCount);
  int lineNo = 0;
  forEachLineOf(text, [&](std::string_view rest) {
    ++lineNo;
    if (rest.ends_with('\r'))
      rest.remove_suffix(1);
    std::string_view hosts = nextField(rest);
    if (hosts.empty() || hosts.front() == '#')
      return;
    Marker marker = Marker::kNone;
    if (hosts.front() == '@') {
      if (hosts == "@revoked")
        marker = Marker::kRevoked;
      else if (hosts == "@cert-authority")
        marker = Marker::kCertAuthority;
      else
        return;
      hosts = nextField(rest);
    }
    nextField(rest);  // the key type, read again with the key when the line applies
    std::string_view base64 = nextField(rest);
    if (base64.empty())
      return;
    auto id = static_cast<uint32_t>(lines_.size());
    lines_.push_back(Line{static_cast<uint32_t>(hosts.data() - text_.data()),
                          static_cast<uint32_t>(base64.data() + base64.size() - text_.data()),
                          lineNo, marker});
    if (hosts.starts_with("|")) {
      scanned_.push_back(id);
      return;
    }
    char* field = text_.data() + (hosts.data() - text_.data());
    std::transform(field, field + hosts.size(), field, [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    bool wildcard = false;
    forEachPattern(hosts, [&](std::string_view pattern) {
      // A negated pattern never makes a line apply by itself.
      if (pattern.starts_with('!'))
        return true;
      if (pattern.find_first_of("*?") == std::string_view::npos)
        byName_.emplace_back(std::hash<std::string_view>{}(pattern), id);
      else
        wildcard = true;
      return true;
    });
    if (wildcard)
      scanned_.push_back(id);
  });
  std::sort(byName_.begin(), byName_.end());
}

HostEntries KnownHosts::find(std::string_view host, int64_t port) const {
  HostEntries out;
  out.path_ = path_;
  out.host_ = host;
  out.port_ = port;
  out.missing_ = missing_;
  const std::string name = knownHostsName(host, port);
  // Candidates in file order: those the name finds, and those only a full match can tell.
  auto named = std::ranges::equal_range(byName_, std::hash<std::string_view>{}(name), {},
                                        &std::pair<size_t, uint32_t>::first);
  std::vector<uint32_t> candidates;
  candidates.reserve(named.size());
  for (const auto& entry : named)
    candidates.push_back(entry.second);
  std::vector<uint32_t> ordered(candidates.size() + scanned_.size());
  std::merge(candidates.begin(), candidates.end(), scanned_.begin(), scanned_.end(),
             ordered.begin());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  for (uint32_t id : ordered) {
    const Line& line = lines_[id];
    std::string_view rest(text_.data() + line.begin, line.end - line.begin);
    std::string_view hosts = nextField(rest), type = nextField(rest), base64 = nextField(rest);
    if (!hostFieldLists(name, hosts))
      continue;
    ++out.named_;
    if (line.marker == Marker::kCertAuthority)
      continue;
    if (KeyPtr key = parsePublicKey(type, base64))
      out.listed_.push_back(
          HostEntries::Listed{std::move(key), line.marker == Marker::kRevoked, line.lineNo, path_});
  }
  return out;
}

base::Result<HostEntries> knownHostsFor(std::string_view host, int64_t port,
                                        const std::vector<std::string>& moreFiles) {
  auto path = knownHostsPath();
  if (!path)
    return path.error();
  auto hosts = sharedKnownHosts(*path);
  if (!hosts)
    return hosts.error();
  HostEntries entries = (*hosts)->find(host, port);
  for (const std::string& file : moreFiles) {
    auto more = sharedKnownHosts(file);
    if (!more)
      return more.error();
    entries.merge((*more)->find(host, port));
  }
  return entries;
}

void HostEntries::merge(HostEntries&& more) {
  named_ += more.named_;
  for (Listed& listed : more.listed_)
    listed_.push_back(std::move(listed));
  // The operator's list may be missing while another file vouches for the host.
  missing_ = missing_ && more.listed_.empty();
}

std::vector<std::string> HostEntries::keyTypes() const {
  std::vector<std::string> types;
  for (const Listed& listed : listed_) {
    std::string type = keyTypeName(listed.key.get());
    if (!listed.revoked && std::find(types.begin(), types.end(), type) == types.end())
      types.push_back(std::move(type));
  }
  return types;
}

std::string preferKeyTypes(std::string_view algorithms, const std::vector<std::string>& keyTypes) {
  std::string preferred, rest;
  size_t start = 0;
  while (start <= algorithms.size()) {
    size_t comma = algorithms.find(',', start);
    if (comma == std::string_view::npos)
      comma = algorithms.size();
    std::string_view algorithm = algorithms.substr(start, comma - start);
    start = comma + 1;
    if (algorithm.empty())
      continue;
    bool listed = std::any_of(keyTypes.begin(), keyTypes.end(), [&](const std::string& type) {
      auto covered = algorithmsFor(type);
      return std::find(covered.begin(), covered.end(), algorithm) != covered.end();
    });
    std::string& group = listed ? preferred : rest;
    if (!group.empty())
      group += ',';
    group += algorithm;
  }
  if (preferred.empty())
    return rest;
  return rest.empty() ? preferred : preferred + "," + rest;
}

std::string fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK)
    return "SHA256:?";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  std::string out = text != nullptr ? text : "SHA256:?";
  ssh_string_free_char(text);
  return out;
}

base::Status HostEntries::check(ssh_key key) const {
  const std::string name = knownHostsName(host_, port_);
  const std::string type = keyTypeName(key);

  const Listed* sameTypeMismatch = nullptr;
  std::vector<const Listed*> otherTypes;
  bool accepted = false;

  for (const Listed& listed : listed_) {
    ssh_key known = listed.key.get();
    bool same = ssh_key_cmp(key, known, SSH_KEY_CMP_PUBLIC) == 0;
    if (listed.revoked) {
      if (same) {
        return base::Error(fmt::format(
            "host key {} {} of {} is marked as revoked in {} (line {}); refusing to connect", type,
            fingerprint(key), name, listed.file, listed.lineNo));
      }
      continue;
    }
    if (same) {
      accepted = true;
    } else if (ssh_key_type(known) == ssh_key_type(key)) {
      if (sameTypeMismatch == nullptr)
        sameTypeMismatch = &listed;
    } else {
      otherTypes.push_back(&listed);
    }
  }
  if (accepted)
    return base::Status::success();
  // The line for the very key whose fingerprint the operator is asked to check; fetching the
  // key again later could trust whatever answers then.
  const std::string print = fingerprint(key);
  const std::string line = knownHostsLine(host_, port_, key);
  if (sameTypeMismatch != nullptr) {
    return base::Error(fmt::format(
        "host key of {} has CHANGED: the server offered {} {}, but {} (line {}) lists a different "
        "key; someone may be intercepting the connection (a possible attack); if the change is "
        "expected, remove that line and add this one: {}",
        name, type, print, sameTypeMismatch->file, sameTypeMismatch->lineNo, line));
  }
  std::string why;
  if (missing_) {
    why = fmt::format("and {} does not exist", path_);
  } else {
    why = fmt::format("which {} does not list", path_);
    // Lines of other files are named with where they are.
    const bool allOurs = std::all_of(otherTypes.begin(), otherTypes.end(),
                                     [this](const Listed* l) { return l->file == path_; });
    if (!otherTypes.empty()) {
      why += allOurs ? " (it lists only other key types for this host:"
                     : " (only other key types are listed for this host:";
      for (const Listed* l : otherTypes) {
        why += ' ';  // not " " + name: GCC 12 warns falsely (-Wrestrict) on that at -O3
        why += keyTypeName(l->key.get());
        if (!allOurs)
          why += fmt::format(" in {} (line {})", l->file, l->lineNo);
      }
      why += ")";
    }
  }
  return base::Error(
      fmt::format("host key of {} is unknown: the server offered {} {}, {}; to trust it, check the "
                  "fingerprint and add this line to {}: {}",
                  name, type, print, why, path_, line));
}

base::Result<bool> addHostKey(const std::string& path, std::string_view host, int64_t port,
                              ssh_key key) {
  bool added = false;
  std::optional<base::Error> refused;
  auto decide = [&](std::string_view text) -> base::Result<std::string> {
    auto hosts = KnownHosts::parse(path, std::string(text));
    if (!hosts)
      return *(refused = hosts.error());
    HostEntries entries = (*hosts)->find(host, port);
    if (!entries.listsNothing()) {
      // Another connection of this run, or another program, got there first.
      if (auto st = entries.check(key); !st)
        return *(refused = st.error());
      return std::string();
    }
    added = true;
    // A last line left unfinished is ended first.
    std::string line = !text.empty() && text.back() != '\n' ? "\n" : "";
    line += knownHostsLine(host, port, key);
    line += '\n';
    return line;
  };
  if (auto st = base::appendLocked(path, kMaxKnownHostsBytes, decide); !st) {
    if (refused)
      return *refused;
    return base::Error::wrap("cannot add the host key to the known_hosts file", st.error());
  }
  return added;
}

std::string knownHostsLine(std::string_view host, int64_t port, ssh_key key) {
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK)
    return knownHostsName(host, port) + " " + keyTypeName(key) + " ?";
  std::string line = knownHostsName(host, port) + " " + keyTypeName(key) + " " + base64;
  ssh_string_free_char(base64);
  return line;
}

}  // namespace ssh
