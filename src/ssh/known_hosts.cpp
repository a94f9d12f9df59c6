#include "ssh/known_hosts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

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
       {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}) {
    if (keyType == plain)
      return {plain};
  }
  return {};
}

}  // namespace

base::Result<std::string> knownHostsPath() {
  const char* home = std::getenv("HOME");
  std::string dir = home != nullptr ? home : "";
  if (dir.empty()) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      dir = found->pw_dir;
    }
  }
  if (dir.empty()) {
    return base::Error("cannot find the known_hosts file: no home directory (HOME is unset)");
  }
  return dir + "/.ssh/known_hosts";
}

std::string knownHostsName(std::string_view host, int64_t port) {
  std::string name(unbracketHost(host));
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (port == 22)
    return name;
  return fmt::format("[{}]:{}", name, port);
}

void HostEntries::EntryDeleter::operator()(ssh_knownhosts_entry* e) const {
  ssh_knownhosts_entry_free(e);
}

// Lines in file order; "@revoked" lines are marked, "@cert-authority" and unknown markers left
// out, since we accept no certificates.
HostEntries HostEntries::read(const std::string& path, std::string_view host, int64_t port) {
  HostEntries out;
  out.path_ = path;
  out.host_ = host;
  out.port_ = port;
  const std::string name = knownHostsName(host, port);
  std::ifstream in(path, std::ios::binary);
  std::string line;
  for (int lineNo = 1; in && std::getline(in, line); ++lineNo) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    for (char& c : line) {
      if (c == '\t')
        c = ' ';
    }
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '#')
      continue;
    std::string_view rest(line);
    rest.remove_prefix(start);
    bool revoked = false;
    if (rest.substr(0, 1) == "@") {
      size_t sp = rest.find(' ');
      size_t after = rest.find_first_not_of(' ', sp);
      if (after == std::string_view::npos || rest.substr(0, sp) != "@revoked")
        continue;
      revoked = true;
      rest.remove_prefix(after);
    }
    ssh_knownhosts_entry* raw = nullptr;
    int rc = ssh_known_hosts_parse_line(name.c_str(), std::string(rest).c_str(), &raw);
    std::unique_ptr<ssh_knownhosts_entry, EntryDeleter> entry(raw);
    if (rc != SSH_OK || !entry || entry->publickey == nullptr)
      continue;  // other host, or malformed
    out.listed_.push_back(Listed{std::move(entry), revoked, lineNo});
  }
  return out;
}

std::vector<std::string> HostEntries::keyTypes() const {
  std::vector<std::string> types;
  for (const Listed& listed : listed_) {
    std::string type = keyTypeName(listed.entry->publickey);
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
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) {
    return "SHA256:?";
  }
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
    ssh_key known = listed.entry->publickey;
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
  const std::string print = fingerprint(key);
  const std::string trustHint =
      fmt::format("ssh-keyscan -p {} {} >> ~/.ssh/known_hosts", port_, unbracketHost(host_));
  if (sameTypeMismatchLine) {
    return base::Error(fmt::format(
        "host key of {} has CHANGED: the server offered {} {}, but {} (line {}) lists a different "
        "key; someone may be intercepting the connection (a possible attack); if the change is "
        "expected, remove that line and add the new key with: {}",
        name, type, print, path_, *sameTypeMismatchLine, trustHint));
  }
  std::string others;
  if (!otherTypes.empty()) {
    others = " (it lists only other key types for this host:";
    for (const auto& t : otherTypes)
      others += " " + t;
    others += ")";
  }
  return base::Error(fmt::format(
      "host key of {} is unknown: the server offered {} {}, which {} does not list{}; to trust "
      "it, check the fingerprint and run: {}",
      name, type, print, path_, others, trustHint));
}

}  // namespace ssh
