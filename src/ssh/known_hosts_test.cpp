// SPDX-License-Identifier: Apache-2.0
#include "ssh/known_hosts.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "ssh/private_key.hpp"
#include "ssh/ssh_client.hpp"
#include "test_servers.hpp"

namespace ssh {
namespace {

// The public key of a fresh ssh-keygen key, as key object and as "type base64" text.
struct PublicKey {
  PublicKey(const testsupport::TempDir& dir, const std::string& name, const std::string& type) {
    std::string path = dir.path() + "/" + name;
    std::string cmd = "ssh-keygen -q -t " + type + " -N '' -f " + path + " </dev/null >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(path + ".pub");
    std::string t, b;
    in >> t >> b;
    line = t + " " + b;
    ssh_key raw = nullptr;
    EXPECT_EQ(ssh_pki_import_pubkey_base64(b.c_str(), ssh_key_type_from_name(t.c_str()), &raw),
              SSH_OK);
    key.reset(raw);
    hashedFor = [path](const std::string& host) {
      // ssh-keygen -H hashes a file's names in place; use a scratch file.
      std::string f = path + ".hash";
      std::ofstream(f) << host << " ssh-ed25519 x\n";
      std::system(("ssh-keygen -q -H -f " + f + " >/dev/null 2>&1").c_str());
      std::ifstream in(f);
      std::string hashed;
      in >> hashed;
      return hashed;
    };
  }
  std::string line;
  KeyPtr key;
  std::function<std::string(const std::string&)> hashedFor;
};

// The lines of the file at `path` that list `host`:`port`, for a file that can be read.
HostEntries entriesFor(const std::string& path, std::string_view host, int64_t port) {
  auto hosts = KnownHosts::read(path);
  EXPECT_TRUE(hosts.ok()) << hosts.error().message();
  return hosts.ok() ? (*hosts)->find(host, port) : HostEntries{};
}

// The names a known-hosts line is matched against.
TEST(KnownHostsName, Table) {
  EXPECT_EQ(knownHostsName("Example.ORG", 22), "example.org");
  EXPECT_EQ(knownHostsName("127.0.0.1", 2222), "[127.0.0.1]:2222");
  EXPECT_EQ(knownHostsName("::1", 2222), "[::1]:2222");
  EXPECT_EQ(knownHostsName("[::1]", 22), "::1");
}

// HOME wins for the list's place; without it the user database's home is used.
TEST(KnownHostsPath, FromHome) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", "/some/where", 1);
  EXPECT_EQ(*knownHostsPath(), "/some/where/.ssh/known_hosts");
  unsetenv("HOME");
  auto fromDb = knownHostsPath();
  ASSERT_TRUE(fromDb.ok());
  EXPECT_NE(*fromDb, "/.ssh/known_hosts");
  EXPECT_TRUE(fromDb->ends_with("/.ssh/known_hosts"));
  if (old)
    setenv("HOME", saved.c_str(), 1);
}

// Only a line listing that very key for the host accepts it; revoked, changed and unknown
// keys are refused with a message that names the host, type and fingerprint.
TEST(HostEntries, CheckAcceptsOnlyTheListedKey) {
  testsupport::TempDir dir;
  PublicKey server(dir, "server", "ed25519");
  PublicKey other(dir, "other", "ed25519");
  PublicKey ecdsa(dir, "ecdsa", "ecdsa");
  const std::string fp = fingerprint(server.key.get());
  ASSERT_TRUE(std::regex_match(fp, std::regex("SHA256:[A-Za-z0-9+/]{43}")));
  const std::string host = "[127.0.0.1]:2222";
  struct Case {
    std::string file;
    int64_t port;
    std::string want;  // "" accepts; else a part of the refusal
  };
  const Case cases[] = {
      {host + " " + server.line + "\n", 2222, ""},
      {"127.0.0.1 " + server.line + "\n", 22, ""},
      // As in OpenSSH, port 22 is looked up under the bare name only.
      {"[127.0.0.1]:22 " + server.line + "\n", 22, "is unknown"},
      {"foo," + host + ",bar " + server.line + " comment\n", 2222, ""},
      {server.hashedFor(host) + " " + server.line + "\n", 2222, ""},
      {host + "\t" + server.line + "\r\n", 2222, ""},
      {"# " + host + " " + server.line + "\n\n" + host + " " + server.line + "\n", 2222, ""},
      {host + " ssh-ed25519 AAAA!!notbase64\n" + host + " " + server.line + "\n", 2222, ""},
      {host + " garbage\n" + host + " " + server.line + "\n", 2222, ""},
      {"", 2222, "is unknown: the server offered ssh-ed25519 " + fp},
      {"127.0.0.1 " + server.line + "\n", 2222,
       "; to trust it, check the fingerprint and add this line to " + dir.path() +
           "/known_hosts: " + host + " " + server.line},
      {"[127.0.0.1]:2223 " + server.line + "\n", 2222, "is unknown"},
      {server.hashedFor("[127.0.0.1]:2223") + " " + server.line + "\n", 2222, "is unknown"},
      {"@cert-authority " + host + " " + server.line + "\n", 2222, "is unknown"},
      {host + " " + ecdsa.line + "\n", 2222,
       "lists only other key types for this host: ecdsa-sha2-nistp256"},
      {host + " " + other.line + "\n", 2222, "has CHANGED: the server offered ssh-ed25519 " + fp},
      {host + " " + other.line + "\n", 2222,
       "if the change is expected, remove that line and add this one: " + host + " " + server.line},
      {"![127.0.0.1]:*," + host + " " + server.line + "\n", 2222, "is unknown"},
      {"x\n" + host + " " + other.line + "\n", 2222,
       "(line 2) lists a different key; someone may be intercepting"},
      {"@revoked " + host + " " + server.line + "\n" + host + " " + server.line + "\n", 2222,
       "host key ssh-ed25519 " + fp + " of [127.0.0.1]:2222 is marked as revoked"},
      {"@revoked * " + server.line + "\n", 2222, "is marked as revoked"},
      {"@revoked " + host + " " + other.line + "\n" + host + " " + server.line + "\n", 2222, ""},
      {"@revoked" + std::string(20, ' ') + "\n" + host + " " + server.line + "\n", 2222, ""},
      // Notepad's byte order mark is no part of the first line.
      {"\xEF\xBB\xBF" + host + " " + server.line + "\n", 2222, ""},
      {"\xEF\xBB\xBF" + host + " " + other.line + "\n", 2222, "(line 1) lists a different key"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + host + " " + server.line + "\n", 2222, "is unknown"},
  };
  for (const auto& c : cases) {
    std::string path = dir.write("known_hosts", c.file);
    base::Status st = entriesFor(path, "127.0.0.1", c.port).check(server.key.get());
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.file << " -> " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.file;
      EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    }
  }
}

// With a second file, a refusal names the file and line where the line that decides it is.
TEST(HostEntries, RefusalNamesTheFileOfTheLine) {
  testsupport::TempDir dir;
  PublicKey server(dir, "server", "ed25519");
  PublicKey other(dir, "other", "ed25519");
  PublicKey ecdsa(dir, "ecdsa", "ecdsa");
  const std::string host = "[127.0.0.1]:2222";
  struct Case {
    std::string ours, theirs;
    std::string want;  // a part of the refusal
  };
  const std::string ours = dir.path() + "/known_hosts", theirs = dir.path() + "/more";
  const Case cases[] = {
      {"", "x\n" + host + " " + other.line + "\n", theirs + " (line 2) lists a different key"},
      {"a\nb\n" + host + " " + other.line + "\n", "", ours + " (line 3) lists a different key"},
      {"", "x\ny\n@revoked " + host + " " + server.line + "\n",
       "is marked as revoked in " + theirs + " (line 3)"},
      {"", host + " " + ecdsa.line + "\n",
       "which " + ours +
           " does not list (only other key types are listed for this host: "
           "ecdsa-sha2-nistp256 in " +
           theirs + " (line 1))"},
      {host + " " + ecdsa.line + "\n", "",
       "which " + ours +
           " does not list (it lists only other key types for this host: "
           "ecdsa-sha2-nistp256)"},
  };
  for (const auto& c : cases) {
    HostEntries entries = entriesFor(dir.write("known_hosts", c.ours), "127.0.0.1", 2222);
    entries.merge(entriesFor(dir.write("more", c.theirs), "127.0.0.1", 2222));
    base::Status st = entries.check(server.key.get());
    ASSERT_FALSE(st.ok()) << c.ours << c.theirs;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
}

// The refusal of an unknown key says why the list did not vouch for it and gives the exact
// line that trusts the key just shown, never a command that would fetch whatever key answers
// later.
TEST(HostEntries, UnknownKeyRefusalGivesTheLineToAdd) {
  testsupport::TempDir dir;
  PublicKey server(dir, "server", "ed25519");
  const std::string fp = fingerprint(server.key.get());
  const std::string add = "; to trust it, check the fingerprint and add this line to ";
  const std::string listed = dir.write("listed", "[127.0.0.1]:2223 " + server.line + "\n");
  const std::string missing = dir.path() + "/none";
  struct Case {
    std::string path;
    int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {listed, 2222,
       "host key of [127.0.0.1]:2222 is unknown: the server offered ssh-ed25519 " + fp +
           ", which " + listed + " does not list" + add + listed + ": [127.0.0.1]:2222 " +
           server.line},
      {missing, 22,
       "host key of 127.0.0.1 is unknown: the server offered ssh-ed25519 " + fp + ", and " +
           missing + " does not exist" + add + missing + ": 127.0.0.1 " + server.line},
  };
  for (const auto& c : cases) {
    base::Status st = entriesFor(c.path, "127.0.0.1", c.port).check(server.key.get());
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// A host is new only when no line names it at all: a line for another key type, an unreadable
// key, a revoked or a CA line each make it known. Adding its key appends one line, after a
// missing final line break; a line that appeared meanwhile decides instead.
TEST(AddHostKey, OnlyForHostsNoLineNames) {
  testsupport::TempDir dir;
  PublicKey server(dir, "server", "ed25519");
  PublicKey other(dir, "other", "ecdsa");
  PublicKey changed(dir, "changed", "ed25519");
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"other " + server.line + "\n", true},
      {"web " + other.line + "\n", false},
      {"web ssh-dss AAAAB3NzaC1kc3MAAACBAP\n", false},
      {"@revoked web " + changed.line + "\n", false},
      {"@cert-authority web " + other.line + "\n", false},
      {"!web,w* " + other.line + "\n", true},
  };
  for (const auto& [text, isNew] : cases) {
    const std::string path = dir.write("kh", text);
    EXPECT_EQ(entriesFor(path, "web", 22).listsNothing(), isNew) << text;
  }

  const std::string path = dir.write("add", "other " + other.line);  // no final line break
  auto added = addHostKey(path, "web", 2222, server.key.get());
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(*added);
  auto again = addHostKey(path, "web", 2222, server.key.get());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto refused = addHostKey(path, "web", 2222, changed.key.get());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("host key of [web]:2222 has CHANGED"),
            std::string::npos);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "other " + other.line + "\n[web]:2222 " + server.line + "\n");
}

// Holds the descriptor limit at the lowest free descriptor, so that the next open fails.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest = dup(0);
    close(lowest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~NoFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A file that is there but cannot be read, or is in UTF-16, is refused with the reason and
// without advice to add a line to it.
TEST(KnownHosts, UnreadableFileSaysWhy) {
  testsupport::TempDir dir;
  const std::string line = "[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA\r\n";
  std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF";
  for (char c : line) {
    utf16le += std::string{c, '\0'};
    utf16be += std::string{'\0', c};
  }
  const std::string plain = dir.write("plain", line);
  struct Case {
    std::string path;
    bool noFreeDescriptor;
    std::string want;
  };
  const Case cases[] = {
      {dir.path(), false,
       "cannot read the known_hosts file: read " + dir.path() + ": is a directory"},
      {plain, true, "cannot read the known_hosts file: open " + plain + ": too many open files"},
      {dir.write("le", utf16le), false,
       "cannot read the known_hosts file: " + dir.path() +
           "/le is encoded in UTF-16 (little-endian); save it as UTF-8"},
      {dir.write("be", utf16be), false,
       "cannot read the known_hosts file: " + dir.path() +
           "/be is encoded in UTF-16 (big-endian); save it as UTF-8"},
  };
  for (const auto& c : cases) {
    std::optional<NoFreeDescriptor> limit;
    if (c.noFreeDescriptor)
      limit.emplace();
    auto hosts = KnownHosts::read(c.path);
    limit.reset();
    ASSERT_FALSE(hosts.ok()) << c.path;
    EXPECT_EQ(hosts.error().message(), c.want);
  }
}

// The run's list is read on first use and again only once the file changes: a rewrite that keeps
// size and modification time is not seen, a new time or size is, and a failed read is tried
// again. A file modified too recently to be told from a next write is read every time.
TEST(KnownHostsFor, ReadOnceUntilTheFileChanges) {
  namespace fs = std::filesystem;
  testsupport::TempDir home;
  PublicKey key(home, "key", "ed25519");
  setenv("HOME", home.path().c_str(), 1);
  const std::string path = home.path() + "/.ssh/known_hosts";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto future = fs::file_time_type::clock::now() + std::chrono::hours(1);
  // Writes a file listing the key for 127.0.0.`n` only, all of the same size.
  auto listFor = [&](char n, fs::file_time_type modified) {
    home.write(".ssh/known_hosts", std::string("[127.0.0.") + n + "]:2222 " + key.line + "\n");
    fs::last_write_time(path, modified);
  };
  auto lists = [](char n) {
    auto entries = knownHostsFor(std::string("127.0.0.") + n, 2222);
    EXPECT_TRUE(entries.ok()) << entries.error().message();
    return entries.ok() && !entries->keyTypes().empty();
  };
  struct Step {
    std::function<void()> change;
    char listed;  // the host the lookups see listed
  };
  const Step steps[] = {
      {[&] { listFor('1', old); }, '1'},
      {[&] { listFor('2', old); }, '1'},
      {[&] { listFor('2', old + std::chrono::seconds(1)); }, '2'},
      {[&] { home.write(".ssh/known_hosts", "# longer\n[127.0.0.3]:2222 " + key.line + "\n"); },
       '3'},
      {[&] { listFor('4', future); }, '4'},
      {[&] { listFor('5', future); }, '5'},
  };
  for (const auto& step : steps) {
    step.change();
    for (char n : {'1', '2', '3', '4', '5'})
      EXPECT_EQ(lists(n), n == step.listed) << "host " << n << ", expected " << step.listed;
  }

  fs::remove(path);
  auto missing = knownHostsFor("127.0.0.5", 2222);
  ASSERT_TRUE(missing.ok());
  EXPECT_NE(missing->check(key.key.get()).error().message().find(path + " does not exist"),
            std::string::npos);
  fs::create_directory(path);
  EXPECT_FALSE(knownHostsFor("127.0.0.5", 2222).ok());
  fs::remove(path);
  listFor('5', old);
  EXPECT_TRUE(lists('5'));
}

// Connections of a parallel run look up at once from their own threads, the first of them
// reading the file.
TEST(KnownHostsFor, SharedByThreads) {
  testsupport::TempDir home;
  PublicKey key(home, "key", "ed25519");
  setenv("HOME", home.path().c_str(), 1);
  std::string file;
  for (int i = 0; i < 2000; ++i)
    file += "[10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "]:2222 " +
            key.line + "\n";
  home.write(".ssh/known_hosts", file);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 2000; i += 7) {
        std::string host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        auto entries = knownHostsFor(host, 2222 + (i % 2));
        if (!entries.ok() || entries->check(key.key.get()).ok() != (i % 2 == 0))
          ++wrong;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Host fields match as in OpenSSH: "*" and "?" wildcards, "[host]:port" for other ports than
// 22, hashed names, and a matching negated pattern that keeps the whole line from applying.
// Each row is also checked against ssh-keygen -F.
TEST(HostEntries, HostFieldsMatchAsOpenSsh) {
  testsupport::TempDir dir;
  PublicKey key(dir, "key", "ed25519");
  struct Case {
    std::string field;
    std::string host;
    int64_t port;
    bool applies;
  };
  const Case cases[] = {
      {"![10.0.0.5]:2222,[10.0.0.*]:2222", "10.0.0.5", 2222, false},
      {"![10.0.0.5]:2222,[10.0.0.*]:2222", "10.0.0.6", 2222, true},
      {"![10.0.0.5]:22,[10.0.0.*]:22", "10.0.0.5", 22, false},
      {"!10.0.0.5,10.0.0.*", "10.0.0.5", 22, false},
      {"10.0.0.*,!10.0.0.5", "10.0.0.5", 22, false},
      {"10.0.0.*,!10.0.0.5", "10.0.0.7", 22, true},
      {"!10.0.0.6,10.0.0.5", "10.0.0.5", 22, true},
      {"!10.0.0.6", "10.0.0.5", 22, false},
      {"10.0.0.5,!*", "10.0.0.5", 22, false},
      {"10.0.0.5,!", "10.0.0.5", 22, true},
      {"10.0.0.?", "10.0.0.5", 22, true},
      {"10.0.0.?", "10.0.0.55", 22, false},
      {"10.0.0.5?", "10.0.0.5", 22, false},
      {"10.0.0.*5", "10.0.0.5", 22, true},
      {"*.example.org", "web.EXAMPLE.org", 22, true},
      {"*.example.org", "example.org", 22, false},
      {"WEB.Example.ORG", "web.example.org", 22, true},
      {"[10.0.0.5]:22", "10.0.0.5", 22, false},
      {"10.0.0.5", "10.0.0.5", 2222, false},
      {"[10.0.0.5]:*", "10.0.0.5", 2222, true},
      {"[10.0.0.5]:22*", "10.0.0.5", 2222, true},
      {"[10.0.0.5]:2222", "10.0.0.5", 22, false},
      {"[::1]:2222", "::1", 2222, true},
      {"*", "anything", 2222, true},
      {key.hashedFor("[10.0.0.5]:2222"), "10.0.0.5", 2222, true},
      {key.hashedFor("[10.0.0.5]:2222"), "10.0.0.5", 2223, false},
      {key.hashedFor("web.example.org"), "WEB.example.org", 22, true},
      {"|1|bm90IHR3ZW50eSBieXRlcw==|AAAA", "10.0.0.5", 22, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("known_hosts", c.field + " " + key.line + "\n");
    const std::string name = knownHostsName(c.host, c.port);
    const std::string openssh = "ssh-keygen -F '" + name + "' -f " + path + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(openssh.c_str()) == 0, c.applies)
        << "OpenSSH disagrees with the row: " << c.field << " for " << name;
    EXPECT_EQ(!entriesFor(path, c.host, c.port).keyTypes().empty(), c.applies)
        << c.field << " for " << name;
    EXPECT_EQ(entriesFor(path, c.host, c.port).check(key.key.get()).ok(), c.applies)
        << c.field << " for " << name;
  }
}

// The key types listed for the host, matched as the verifier matches names; marked lines
// and other hosts' lines do not count.
TEST(HostEntries, KeyTypes) {
  testsupport::TempDir dir;
  PublicKey ed(dir, "ed", "ed25519");
  PublicKey ed2(dir, "ed2", "ed25519");
  PublicKey ecdsa(dir, "ecdsa", "ecdsa");
  PublicKey rsa(dir, "rsa", "rsa");
  const std::string host = "[127.0.0.1]:2222";
  using Types = std::vector<std::string>;
  struct Case {
    std::string file;
    int64_t port;
    Types want;
  };
  const Case cases[] = {
      {"", 2222, {}},
      {host + " " + ed.line + "\n", 2222, {"ssh-ed25519"}},
      {ed.hashedFor(host) + " " + ed.line + "\n", 2222, {"ssh-ed25519"}},
      {host + " " + ecdsa.line + "\n" + host + " " + ed.line + "\n" + host + " " + ed2.line + "\n",
       2222,
       {"ecdsa-sha2-nistp256", "ssh-ed25519"}},
      {"* " + rsa.line + "\n", 2222, {"ssh-rsa"}},
      {"127.0.0.1 " + ed.line + "\n", 22, {"ssh-ed25519"}},
      {"127.0.0.1 " + ed.line + "\n", 2222, {}},
      {"[127.0.0.1]:2223 " + ed.line + "\n", 2222, {}},
      {ed.hashedFor("[127.0.0.1]:2223") + " " + ed.line + "\n", 2222, {}},
      {"@revoked " + host + " " + ed.line + "\n", 2222, {}},
      {"@cert-authority " + host + " " + ed.line + "\n", 2222, {}},
      // Lines found by name, by wildcard and by hashed name keep their file order.
      {"* " + ecdsa.line + "\n" + host + " " + ed.line + "\n" + rsa.hashedFor(host) + " " +
           rsa.line + "\n",
       2222,
       {"ecdsa-sha2-nistp256", "ssh-ed25519", "ssh-rsa"}},
      {rsa.hashedFor(host) + " " + rsa.line + "\n[127.0.0.?]:2222 " + ed.line + "\n" + host + "," +
           host + " " + ecdsa.line + "\n",
       2222,
       {"ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256"}},
      {host + " garbage\n" + host + "\t" + ecdsa.line + "\r\n", 2222, {"ecdsa-sha2-nistp256"}},
  };
  for (const auto& c : cases) {
    std::string path = dir.write("known_hosts", c.file);
    EXPECT_EQ(entriesFor(path, "127.0.0.1", c.port).keyTypes(), c.want) << c.file;
  }
  EXPECT_EQ(entriesFor(dir.path() + "/none", "127.0.0.1", 2222).keyTypes(), Types{});
}

// The algorithms a listed key type verifies go first; both groups keep their order.
TEST(PreferKeyTypes, Table) {
  const std::string all =
      "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
      "ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,ssh-rsa,ssh-dss,ssh-ed25519";
  struct Case {
    std::vector<std::string> types;
    std::string want;
  };
  const Case cases[] = {
      {{}, all},
      {{"sk-ssh-ed25519@openssh.com", "ssh-dss-unknown"}, all},
      {{"ssh-ed25519"},
       "ssh-ed25519,ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
       "ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,ssh-rsa,ssh-dss"},
      {{"ssh-rsa"},
       "rsa-sha2-256,rsa-sha2-512,ssh-rsa,ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256,"
       "ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-dss,ssh-ed25519"},
      {{"ecdsa-sha2-nistp384"},
       "ecdsa-sha2-nistp384,ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256,"
       "ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,ssh-rsa,ssh-dss,ssh-ed25519"},
      {{"ssh-ed25519", "ecdsa-sha2-nistp521"},
       "ecdsa-sha2-nistp521,ssh-ed25519,ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256,"
       "ecdsa-sha2-nistp384,rsa-sha2-256,rsa-sha2-512,ssh-rsa,ssh-dss"},
  };
  for (const auto& c : cases) {
    std::string types;
    for (const auto& t : c.types)
      types += t + " ";
    EXPECT_EQ(preferKeyTypes(all, c.types), c.want) << types;
  }
}

}  // namespace
}  // namespace ssh

namespace ssh {
namespace {

// Against a real sshd, the OpenSSH client and ours trust the same lines: a negated pattern
// vetoes a line that a wildcard would otherwise make apply.
TEST(HostEntries, SameVerdictAsTheOpenSshClient) {
  testsupport::SshServer sshd;
  testsupport::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  const std::string port = std::to_string(sshd.port);
  struct Case {
    std::string field;
    bool trusted;
  };
  const Case cases[] = {
      {"[127.0.0.*]:" + port, true},
      {"![127.0.0.1]:" + port + ",[127.0.0.*]:" + port, false},
      {"[127.0.0.*]:" + port + ",![127.0.0.1]:*", false},
      {"!127.0.0.2,[127.0.0.1]:" + port, true},
      {"[127.0.0.1]:" + port + "?", false},
  };
  for (const auto& c : cases) {
    const std::string path = home.write(".ssh/known_hosts", c.field + " " + sshd.hostPub + "\n");
    const std::string openssh =
        "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes "
        "-o GlobalKnownHostsFile=/dev/null -o UserKnownHostsFile=" +
        path + " -o IdentitiesOnly=yes -i " + sshd.clientKey + " -p " + port + " " + sshd.user +
        "@127.0.0.1 true </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(openssh.c_str()) == 0, c.trusted) << "OpenSSH: " << c.field;
    Target server{"s", "127.0.0.1", sshd.port, sshd.user, "", sshd.clientKey};
    auto client = NewSSHClient(server, 10);
    EXPECT_EQ(client.ok(), c.trusted)
        << c.field << ": " << (client.ok() ? "" : client.error().message());
  }
}

}  // namespace
}  // namespace ssh
