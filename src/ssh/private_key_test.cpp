// SPDX-License-Identifier: Apache-2.0
#include "ssh/private_key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ssh/ssh_client.hpp"
#include "test_servers.hpp"

namespace ssh {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct KeyCase {
  const char* name;
  const char* make;  // shell command that writes the key file "k" in the current directory
  const char* want;  // "" parses; else the whole error message
};

// Every format the key table accepts, made by the real tools; and the three refusals.
const KeyCase kKeyCases[] = {
    {"pkcs1-rsa", "openssl genrsa -traditional -out k 2048", ""},
    {"sec1-p256", "openssl ecparam -name prime256v1 -genkey -noout -out k", ""},
    {"sec1-p384", "openssl ecparam -name secp384r1 -genkey -noout -out k", ""},
    {"sec1-p521", "openssl ecparam -name secp521r1 -genkey -noout -out k", ""},
    {"pkcs8-rsa", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k", ""},
    {"pkcs8-p256", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k", ""},
    {"pkcs8-p521", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out k", ""},
    {"pkcs8-ed25519", "openssl genpkey -algorithm ED25519 -out k", ""},
    {"openssh-rsa", "ssh-keygen -q -t rsa -b 2048 -N '' -f k", ""},
    {"openssh-ed25519", "ssh-keygen -q -t ed25519 -N '' -f k", ""},
    {"openssh-p256", "ssh-keygen -q -t ecdsa -b 256 -N '' -f k", ""},
    {"openssh-p384", "ssh-keygen -q -t ecdsa -b 384 -N '' -f k", ""},
    {"openssh-p521", "ssh-keygen -q -t ecdsa -b 521 -N '' -f k", ""},
    {"text-around", "ssh-keygen -q -t ed25519 -N '' -f b && (echo hello; cat b; echo bye) > k", ""},
    {"second-block-ignored",
     "ssh-keygen -q -t ed25519 -N '' -f b && (cat b; printf -- '-----BEGIN FOO-----\\n-----END "
     "FOO-----\\n') > k",
     ""},
    {"openssh-passphrase", "ssh-keygen -q -t ed25519 -N secret -f k",
     "ssh: this private key is passphrase protected"},
    {"pkcs1-proc-type", "openssl genrsa -traditional -aes128 -passout pass:x -out k 2048",
     "ssh: this private key is passphrase protected"},
    {"pkcs8-encrypted", "openssl genpkey -algorithm ED25519 -aes128 -pass pass:x -out k",
     "ssh: unsupported key type \"ENCRYPTED PRIVATE KEY\""},
    {"no-pem", "printf 'ssh-ed25519 key\\nEncryption: none\\n' > k", "ssh: no key found"},
    // A PuTTY key is told how to convert.
    {"putty-ppk",
     "printf 'PuTTY-User-Key-File-3: ssh-ed25519\\r\\nEncryption: none\\r\\nComment: me\\r\\n"
     "Public-Lines: 2\\r\\nAAAAC3NzaC1lZDI1NTE5AAAAIA\\r\\n' > k",
     "ssh: no key found: this is a PuTTY key (.ppk); export an OpenSSH key from PuTTYgen "
     "(Conversions, Export OpenSSH key) and name that file in key_file"},
    {"putty-ppk-v2", "printf 'PuTTY-User-Key-File-2: ssh-rsa\\nEncryption: aes256-cbc\\n' > k",
     "ssh: no key found: this is a PuTTY key (.ppk); export an OpenSSH key from PuTTYgen "
     "(Conversions, Export OpenSSH key) and name that file in key_file"},
    {"empty", ": > k", "ssh: no key found"},
    {"begin-without-end", "printf -- '-----BEGIN RSA PRIVATE KEY-----\\nAAAA\\n' > k",
     "ssh: no key found"},
    {"other-type", "printf -- '-----BEGIN FOO\\tKEY-----\\nAAAA\\n-----END FOO\\tKEY-----\\n' > k",
     "ssh: unsupported key type \"FOO\\tKEY\""},
    {"public-key", "ssh-keygen -q -t ed25519 -N '' -f b && cp b.pub k", "ssh: no key found"},
    {"garbage-body",
     "printf -- '-----BEGIN RSA PRIVATE KEY-----\\nAAAA\\n-----END RSA PRIVATE KEY-----\\n' > k",
     "ssh: cannot parse the private key in the RSA PRIVATE KEY block"},
    {"dsa-traditional",
     "openssl dsaparam -out p 1024 && openssl gendsa -out d p && openssl pkey -in d -traditional "
     "-out k",
     "ssh: DSA keys are not supported: the SSH library in use cannot sign with them"},
    {"dsa-pkcs8", "openssl dsaparam -out p 1024 && openssl gendsa -out k p",
     "ssh: DSA keys are not supported: the SSH library in use cannot sign with them"},
    {"dsa-openssh", "ssh-keygen -q -t dsa -N '' -f k",
     "ssh: DSA keys are not supported: the SSH library in use cannot sign with them"},
    // Hostile files are scanned in linear time: 360 KB of opening lines without an end, of one
    // type and of many, and a real key after thousands of them.
    {"begins-without-end", "yes -- '-----BEGIN RSA PRIVATE KEY-----' | head -c 368640 > k",
     "ssh: no key found"},
    {"begin-types-without-end", "seq 1 16000 | sed 's/.*/-----BEGIN K&-----/' > k",
     "ssh: no key found"},
    {"key-after-begins",
     "ssh-keygen -q -t ed25519 -N '' -f b && (yes -- '-----BEGIN RSA PRIVATE KEY-----' | head "
     "-n 11000; cat b) > k",
     ""},
    {"nested-blocks-first-begin-wins",
     "ssh-keygen -q -t ed25519 -N '' -f b && (echo '-----BEGIN FOO-----'; cat b; echo "
     "'-----END FOO-----') > k",
     "ssh: unsupported key type \"FOO\""},
};

std::string makeKey(const testsupport::TempDir& dir, const KeyCase& c) {
  std::string sub = dir.path() + "/" + c.name;
  std::string cmd =
      "mkdir -p " + sub + " && cd " + sub + " && (" + c.make + ") </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << c.name;
  return sub + "/k";
}

// Each file parses to a usable key or fails with its exact cause, never prompting.
TEST(ParsePrivateKey, Formats) {
  testsupport::TempDir dir;
  for (const auto& c : kKeyCases) {
    auto key = parsePrivateKey(readFile(makeKey(dir, c)));
    if (*c.want == '\0') {
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().message();
      EXPECT_EQ(ssh_key_is_private(key->get()), 1) << c.name;
    } else {
      ASSERT_FALSE(key.ok()) << c.name;
      EXPECT_EQ(key.error().message(), c.want) << c.name;
    }
  }
}

std::string base64(std::string_view data) {
  std::vector<unsigned char> out(data.size() / 3 * 4 + 5);
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  int n = EVP_EncodeBlock(out.data(), in, static_cast<int>(data.size()));
  return std::string(out.begin(), out.begin() + n);
}

std::string opensshPem(std::string_view body) {
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(body) +
         "\n-----END OPENSSH PRIVATE KEY-----\n";
}

std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string str(std::string_view s) {
  return u32(static_cast<uint32_t>(s.size())) + std::string(s);
}

const std::string kMagic("openssh-key-v1\0", 15);
const std::string kPlain = kMagic + str("none") + str("none") + str("");
const std::string kCannotParse =
    "ssh: cannot parse the private key in the OPENSSH PRIVATE KEY block";

// Malformed OpenSSH containers: bad base64, and lengths that run past the data, each give a
// cause and never an exception or an abort.
TEST(ParsePrivateKey, MalformedOpensshContainers) {
  struct Case {
    const char* name;
    std::string body;  // the base64 text between the marker lines
    std::string want;
  };
  const std::string ed25519Pub = str(str("ssh-ed25519") + str(std::string(32, 'p')));
  const Case cases[] = {
      {"all padding", "====", kCannotParse},
      {"eight padding", "AAAA====", kCannotParse},
      {"three padding", "A===", kCannotParse},
      {"padding inside", "AA=A", kCannotParse},
      {"padding then data", "AA==AAAA", kCannotParse},
      {"short", "=", kCannotParse},
      {"empty", "", kCannotParse},
      {"not base64", "!!!!", kCannotParse},
      {"magic only", base64(kMagic), kCannotParse},
      {"cipher longer than the data", base64(kMagic + u32(0xffffffff) + "none"), kCannotParse},
      {"no key count", base64(kPlain), kCannotParse},
      {"two keys", base64(kPlain + u32(2)), "ssh: the key file holds 2 keys, expected exactly one"},
      {"no public key", base64(kPlain + u32(1)), kCannotParse},
      {"public key longer than the data", base64(kPlain + u32(1) + u32(0xfffffff0) + "x"),
       kCannotParse},
      {"key type longer than the public key",
       base64(kPlain + u32(1) + str(u32(0xffffffff) + "ssh-ed25519")), kCannotParse},
      {"unknown key type", base64(kPlain + u32(1) + str(str("ssh-foo\x1b"))),
       "ssh: unsupported key type \"ssh-foo\\x1b\""},
      {"no private section", base64(kPlain + u32(1) + ed25519Pub), kCannotParse},
      {"private section longer than the data",
       base64(kPlain + u32(1) + ed25519Pub + u32(0xffffffff) + std::string(16, 'x')), kCannotParse},
      {"check words differ",
       base64(kPlain + u32(1) + ed25519Pub +
              str(u32(1) + u32(2) + str("ssh-ed25519") + str(std::string(32, 'p')) +
                  str(std::string(64, 's')) + str(""))),
       kCannotParse},
      {"private key of another type",
       base64(kPlain + u32(1) + ed25519Pub +
              str(u32(7) + u32(7) + str("ssh-ed25520") + str(std::string(32, 'p')) +
                  str(std::string(64, 's')) + str(""))),
       kCannotParse},
      {"private key longer than its section",
       base64(kPlain + u32(1) + ed25519Pub +
              str(u32(7) + u32(7) + str("ssh-ed25519") + u32(0xffffffff) + "pp")),
       kCannotParse},
      {"larger than a key file", std::string(kMaxKeyFileBytes, 'A'),
       "ssh: the key file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto key = parsePrivateKey(opensshPem(c.body));
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_EQ(key.error().message(), c.want) << c.name;
  }
}

// Every proper prefix of a real container is refused with a cause; the whole one parses.
TEST(ParsePrivateKey, TruncatedOpensshContainers) {
  testsupport::TempDir dir;
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    std::string path = dir.path() + "/" + type;
    std::string cmd = std::string("ssh-keygen -q -t ") + type + " -N '' -f " + path +
                      " </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << type;
    std::string pem = readFile(path);
    std::string body;
    for (std::string_view rest(pem); !rest.empty();) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (line.find("-----") == std::string_view::npos)
        body += line;
    }
    std::string blob(body.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                            reinterpret_cast<const unsigned char*>(body.data()),
                            static_cast<int>(body.size()));
    ASSERT_GT(n, 0) << type;
    blob.resize(static_cast<size_t>(n) - (body.size() - body.find_last_not_of('=') - 1));
    ASSERT_TRUE(parsePrivateKey(opensshPem(base64(blob))).ok()) << type;
    for (size_t size = 0; size < blob.size(); ++size) {
      auto key = parsePrivateKey(opensshPem(base64(blob.substr(0, size))));
      ASSERT_FALSE(key.ok()) << type << " cut at " << size;
      EXPECT_EQ(key.error().message(), kCannotParse) << type << " cut at " << size;
    }
  }
}

// Each accepted format signs well enough for a real sshd to let us in.
TEST(ParsePrivateKey, EveryFormatAuthenticatesWithSshd) {
  testsupport::SshServer sshd;
  setenv("HOME", sshd.home.c_str(), 1);
  testsupport::TempDir dir;
  std::ofstream authorized(sshd.dir.path() + "/authorized_keys", std::ios::app);
  std::vector<std::pair<std::string, std::string>> usable;
  for (const auto& c : kKeyCases) {
    if (*c.want != '\0')
      continue;
    std::string path = makeKey(dir, c);
    auto key = parsePrivateKey(readFile(path));
    ASSERT_TRUE(key.ok()) << c.name;
    ssh_key pub = nullptr;
    ASSERT_EQ(ssh_pki_export_privkey_to_pubkey(key->get(), &pub), SSH_OK);
    KeyPtr owned(pub);
    char* b64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(pub, &b64), SSH_OK);
    authorized << ssh_key_type_to_char(ssh_key_type(pub)) << " " << b64 << "\n";
    ssh_string_free_char(b64);
    usable.emplace_back(c.name, path);
  }
  authorized.close();
  for (const auto& [name, path] : usable) {
    Target server{"s", "127.0.0.1", sshd.port, sshd.user, "", path};
    auto client = NewSSHClient(server, 10);
    ASSERT_TRUE(client.ok()) << name << ": " << client.error().message();
    auto out = (*client)->ExecuteCommand("echo ok");
    EXPECT_EQ(out.ok() ? *out : out.error().message(), "ok\n") << name;
  }
}

// The protected kinds ssh-keygen and openssl write are unlocked by their passphrase and by no
// other, and several connections at once then log in to a real sshd, each with its own copy of
// the key; a file that parsePrivateKey refuses for another reason, or reads as it is, needs no
// passphrase.
TEST(DecryptPrivateKey, UnlocksForEveryConnection) {
  struct Case {
    KeyCase key;
    bool locked;
  };
  const Case cases[] = {
      {{"openssh-ed25519", "ssh-keygen -q -t ed25519 -N secret -f k", ""}, true},
      {{"openssh-rsa", "ssh-keygen -q -t rsa -b 2048 -N secret -f k", ""}, true},
      {{"openssh-p384", "ssh-keygen -q -t ecdsa -b 384 -N secret -f k", ""}, true},
      {{"pem-rsa", "ssh-keygen -q -t rsa -b 2048 -m PEM -N secret -f k", ""}, true},
      {{"pem-p256", "ssh-keygen -q -t ecdsa -b 256 -m PEM -N secret -f k", ""}, true},
      {{"pem-openssl-aes256",
        "openssl genrsa -traditional -aes256 -passout pass:secret -out k 2048 && ssh-keygen -y "
        "-P secret -f k > k.pub",
        ""},
       true},
      {{"plain", "ssh-keygen -q -t ed25519 -N '' -f k", ""}, false},
      {{"pkcs8-encrypted", "openssl genpkey -algorithm ED25519 -aes128 -pass pass:secret -out k",
        ""},
       false},
      {{"no-pem", "echo hello > k", ""}, false},
  };
  testsupport::SshServer sshd;
  setenv("HOME", sshd.home.c_str(), 1);
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = makeKey(dir, c.key);
    const std::string bytes = readFile(path);
    EXPECT_EQ(needsPassphrase(bytes), c.locked) << c.key.name;
    if (!c.locked)
      continue;
    std::ofstream(sshd.dir.path() + "/authorized_keys", std::ios::app) << readFile(path + ".pub");
    auto wrong = decryptPrivateKey(bytes, base::Secret(std::string_view("Secret")));
    ASSERT_FALSE(wrong.ok()) << c.key.name;
    EXPECT_EQ(wrong.error().message(), "ssh: wrong passphrase") << c.key.name;
    auto key = decryptPrivateKey(bytes, base::Secret(std::string_view("secret")));
    ASSERT_TRUE(key.ok()) << c.key.name << ": " << key.error().message();
    const Unlocked unlocked = std::shared_ptr<const UnlockedKey>(std::move(key.value()));
    std::vector<std::string> outputs(4);
    std::vector<std::thread> connections;
    for (auto& out : outputs) {
      connections.emplace_back([&] {
        Target server{"s", "127.0.0.1", sshd.port, sshd.user, "", path};
        server.unlockedKey = &unlocked;
        auto client = NewSSHClient(server, 10);
        auto ran = client ? (*client)->ExecuteCommand("echo ok") : client.error();
        out = ran ? *ran : ran.error().message();
      });
    }
    for (auto& connection : connections)
      connection.join();
    for (const auto& out : outputs)
      EXPECT_EQ(out, "ok\n") << c.key.name;
  }
}

// A key file must be a regular file of sane size; anything else is refused at once, naming
// the file (escaped, and with advice when an HCL escape seems to have bent its path), before any
// network activity (nothing listens on the port used).
TEST(ParsePrivateKey, KeyFileReadSanely) {
  testsupport::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.write("huge", std::string(kMaxKeyFileBytes + 1, 'k'));
  const std::string prefix = "failed to read key file ";
  // "C:\tolvar\new_key" as an HCL string reads it: with a tab and a newline.
  const std::string escaped = "C:\tolvar\new_key";
  const std::string hint =
      R"( (a backslash in an HCL string starts an escape: write / or \\ in the path))";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {fifo, prefix + fifo + ": read " + fifo + ": not a regular file (named pipe)"},
      {"/dev/zero", prefix + "/dev/zero: read /dev/zero: not a regular file (character device)"},
      {dir.path(), prefix + dir.path() + ": read " + dir.path() + ": is a directory"},
      {huge, prefix + huge + ": read " + huge + ": larger than 1048576 bytes"},
      {R"(C:\keys\id)", prefix + R"(C:\keys\id: open C:\keys\id: no such file or directory)"},
      {escaped, prefix +
                    R"("C:\tolvar\new_key": open "C:\tolvar\new_key": no such file or directory)" +
                    hint},
      {"C:\\run\r\\id",
       prefix + R"("C:\\run\r\\id": open "C:\\run\r\\id": no such file or directory)" + hint},
  };
  for (const auto& c : cases) {
    Target server{"s", "127.0.0.1", 1, "u", "", c.path};
    auto client = NewSSHClient(server, 10);
    ASSERT_FALSE(client.ok()) << c.path;
    EXPECT_EQ(client.error().message(), c.want);
  }
}

}  // namespace
}  // namespace ssh
