#include "ssh/known_hosts.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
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

// A comma-separated list of patterns, each possibly negated with "!", compared case-blind
// with a lower-case `name`: a matching negated pattern vetoes the list whatever else matches.
PatternMatch matchPatternList(std::string_view name, std::string_view list) {
  // OpenSSH gives up on a list holding a pattern of 1023 bytes or more.
  constexpr size_t kMaxPattern = 1022;
  bool positive = false;
  size_t start = 0;
  while (start < list.size()) {
    bool negated = list[start] == '!';
    if (negated)
      ++start;
    size_t comma = std::min(list.find(',', start), list.size());
    if (comma - start > kMaxPattern)
      return PatternMatch::kNone;
    std::string pattern(list.substr(start, comma - start));
    for (char& c : pattern)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (matchPattern(name, pattern)) {
      if (negated)
        return PatternMatch::kNegated;
      positive = true;
    }
    start = comma + 1;
  }
  return positive ? PatternMatch::kPositive : PatternMatch::kNone;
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

// Whether a line's host field lists `name`, by OpenSSH's rules: one hashed name, or patterns.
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

// Lines in file order; "@revoked" lines are marked, "@cert-authority" and unknown markers left
// out, since we accept no certificates.
HostEntries HostEntries::read(const std::string& path, std::string_view host, int64_t port) {
  HostEntries out;
  out.path_ = path;
  out.host_ = host;
  out.port_ = port;
  const std::string name = knownHostsName(host, port);
  int lineNo = 0;
  // Read a buffer at a time: every connection of a parallel run reads the file at once.
  base::Status st = base::forEachLine(path, kMaxKnownHostsBytes, [&](std::string_view raw) {
    ++lineNo;
    std::string line(raw);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    std::replace(line.begin(), line.end(), '\t', ' ');
    std::string_view rest(line);
    std::string_view hosts = nextField(rest);
    if (hosts.empty() || hosts.front() == '#')
      return;
    bool revoked = false;
    if (hosts.front() == '@') {
      if (hosts != "@revoked")
        return;
      revoked = true;
      hosts = nextField(rest);
    }
    std::string_view type = nextField(rest);
    std::string_view base64 = nextField(rest);
    if (base64.empty() || !hostFieldLists(name, hosts))
      return;
    if (KeyPtr key = parsePublicKey(type, base64))
      out.listed_.push_back(Listed{std::move(key), revoked, lineNo});
  });
  if (!st) {
    out.listed_.clear();
    if (base::fileMissing(path))
      out.missing_ = true;
    else
      out.readError_ = st.error().message();
  }
  return out;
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

  std::optional<int> sameTypeMismatchLine;
  std::vector<std::string> otherTypes;
  bool accepted = false;

  for (const Listed& listed : listed_) {
    ssh_key known = listed.key.get();
    bool same = ssh_key_cmp(key, known, SSH_KEY_CMP_PUBLIC) == 0;
    if (listed.revoked) {
      if (same) {
        return base::Error(fmt::format(
            "host key {} {} of {} is marked as revoked in {} (line {}); refusing to connect", type,
            fingerprint(key), name, path_, listed.lineNo));
      }
      continue;
    }
    if (same) {
      accepted = true;
    } else if (ssh_key_type(known) == ssh_key_type(key)) {
      if (!sameTypeMismatchLine)
        sameTypeMismatchLine = listed.lineNo;
    } else {
      otherTypes.push_back(keyTypeName(known));
    }
  }
  if (accepted)
    return base::Status::success();
  // The line for the very key whose fingerprint the operator is asked to check; fetching the
  // key again later could trust whatever answers then.
  const std::string print = fingerprint(key);
  const std::string line = knownHostsLine(host_, port_, key);
  if (sameTypeMismatchLine) {
    return base::Error(fmt::format(
        "host key of {} has CHANGED: the server offered {} {}, but {} (line {}) lists a different "
        "key; someone may be intercepting the connection (a possible attack); if the change is "
        "expected, remove that line and add this one: {}",
        name, type, print, path_, *sameTypeMismatchLine, line));
  }
  std::string why;
  if (missing_) {
    why = fmt::format("and {} does not exist", path_);
  } else if (readError_) {
    why = fmt::format("and the known hosts cannot be read: {}", *readError_);
  } else {
    why = fmt::format("which {} does not list", path_);
    if (!otherTypes.empty()) {
      why += " (it lists only other key types for this host:";
      for (const auto& t : otherTypes)
        why += " " + t;
      why += ")";
    }
  }
  return base::Error(
      fmt::format("host key of {} is unknown: the server offered {} {}, {}; to trust it, check the "
                  "fingerprint and add this line to {}: {}",
                  name, type, print, why, path_, line));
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
