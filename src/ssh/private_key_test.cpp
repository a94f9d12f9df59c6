#include "ssh/private_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    {"no-pem", "printf 'PuTTY-User-Key-File-3: ssh-ed25519\\nEncryption: none\\n' > k",
     "ssh: no key found"},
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
// the file, before any network activity (nothing listens on the port used).
TEST(ParsePrivateKey, KeyFileReadSanely) {
  testsupport::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.write("huge", std::string(kMaxKeyFileBytes + 1, 'k'));
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {fifo, "read " + fifo + ": not a regular file (named pipe)"},
      {"/dev/zero", "read /dev/zero: not a regular file (character device)"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {huge, "read " + huge + ": larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Target server{"s", "127.0.0.1", 1, "u", "", c.path};
    auto client = NewSSHClient(server, 10);
    ASSERT_FALSE(client.ok()) << c.path;
    EXPECT_EQ(client.error().message(), "failed to read key file " + c.path + ": " + c.why);
  }
}

}  // namespace
}  // namespace ssh
