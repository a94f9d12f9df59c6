// SPDX-License-Identifier: Apache-2.0
#include "ssh/private_key.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/quote.hpp"

namespace ssh {

namespace {

struct PemBlock {
  std::string type;
  std::string text;     // the whole block, BEGIN and END lines included
  std::string headers;  // the RFC 1421 header lines, if any
  std::string body;     // the base64 payload without line ends
};

// A "-----<word>TYPE-----" marker within one line.
struct Marker {
  std::string_view type;
  size_t start;  // offsets into the whole text
  size_t end;
};

std::optional<Marker> findMarker(std::string_view text, size_t from, size_t lineEnd,
                                 std::string_view word) {
  std::string_view line = text.substr(from, lineEnd - from);
  size_t at = line.find(word);
  if (at == std::string_view::npos)
    return std::nullopt;
  size_t typeStart = at + word.size();
  size_t typeEnd = line.find("-----", typeStart);
  if (typeEnd == std::string_view::npos)
    return std::nullopt;
  return Marker{line.substr(typeStart, typeEnd - typeStart), from + at, from + typeEnd + 5};
}

// The RFC 1421 headers and the base64 payload between a block's marker lines.
void splitInner(std::string_view inner, PemBlock& block) {
  bool inHeaders = true;
  size_t pos = 0;
  while (pos <= inner.size()) {
    size_t nl = inner.find('\n', pos);
    std::string_view line = inner.substr(pos, nl == std::string_view::npos ? inner.npos : nl - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.remove_suffix(1);
    if (inHeaders && line.find(':') != std::string_view::npos) {
      block.headers += std::string(line) + "\n";
    } else if (!line.empty()) {
      inHeaders = false;
      block.body += line;
    }
    if (nl == std::string_view::npos)
      break;
    pos = nl + 1;
  }
}

// The first well-formed PEM block: of the BEGIN lines that a matching END line follows, the
// earliest, up to the first such END. One pass over the lines, so that a file of many
// unmatched BEGIN lines costs no more than its length.
std::optional<PemBlock> firstPemBlock(std::string_view bytes) {
  std::unordered_map<std::string_view, Marker> open;  // the earliest unmatched BEGIN per type
  std::optional<std::pair<Marker, Marker>> best;
  for (size_t from = 0; from < bytes.size();) {
    size_t lineEnd = std::min(bytes.find('\n', from), bytes.size());
    size_t endFrom = from;
    // A BEGIN after a complete block could only start a later one.
    if (auto begin = findMarker(bytes, from, lineEnd, "-----BEGIN ")) {
      if (!best)
        open.try_emplace(begin->type, *begin);
      endFrom = begin->end;
    }
    if (auto end = findMarker(bytes, endFrom, lineEnd, "-----END ")) {
      if (auto it = open.find(end->type); it != open.end()) {
        if (!best || it->second.start < best->first.start)
          best.emplace(it->second, *end);
        open.erase(it);
      }
    }
    from = lineEnd + 1;
  }
  if (!best)
    return std::nullopt;
  const auto& [begin, end] = *best;
  PemBlock block;
  block.type = std::string(begin.type);
  block.text = std::string(bytes.substr(begin.start, end.end - begin.start)) + "\n";
  splitInner(bytes.substr(begin.end, end.start - begin.end), block);
  return block;
}

// EVP_DecodeBlock decodes '=' anywhere as zero bits and leaves the padding in its count, so
// padding is checked here: at most two, only at the end, never more than was decoded.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  size_t pad = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
  if (pad > 2 || text.substr(0, text.size() - pad).find('=') != std::string_view::npos)
    return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < pad)
    return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Reads the length-prefixed strings of the SSH wire format.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  std::optional<uint32_t> u32() {
    if (data_.size() < 4)
      return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v = (v << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(4);
    return v;
  }
  std::optional<std::string_view> str() {
    auto n = u32();
    if (!n || data_.size() < *n)
      return std::nullopt;
    std::string_view s = data_.substr(0, *n);
    data_.remove_prefix(*n);
    return s;
  }
  bool skip(std::string_view prefix) {
    if (data_.substr(0, prefix.size()) != prefix)
      return false;
    data_.remove_prefix(prefix.size());
    return true;
  }

 private:
  std::string_view data_;
};

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void putStr(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};

const base::Error kProtected("ssh: this private key is passphrase protected");
// PuTTY keeps its keys in a format of its own, which PuTTYgen converts.
const base::Error kPuttyKey(
    "ssh: no key found: this is a PuTTY key (.ppk); export an OpenSSH key from PuTTYgen "
    "(Conversions, Export OpenSSH key) and name that file in key_file");
const base::Error kDsa(
    "ssh: DSA keys are not supported: the SSH library in use cannot sign with them");

base::Error unusable(std::string_view type) {
  return base::Error(fmt::format("ssh: cannot parse the private key in the {} block", type));
}

// Checks the OpenSSH container: unencrypted, exactly one key, of a type we can use.
std::optional<base::Error> checkOpensshBlock(const PemBlock& block) {
  auto raw = base64Decode(block.body);
  if (!raw)
    return unusable(block.type);
  WireReader r(*raw);
  if (!r.skip(kOpensshMagic))
    return unusable(block.type);
  auto cipher = r.str();
  auto kdf = r.str();
  auto kdfOptions = r.str();
  auto count = r.u32();
  if (!cipher || !kdf || !kdfOptions || !count)
    return unusable(block.type);
  if (*cipher != "none" || *kdf != "none")
    return kProtected;
  if (*count != 1) {
    return base::Error(
        fmt::format("ssh: the key file holds {} keys, expected exactly one", *count));
  }
  auto publicBlob = r.str();
  if (!publicBlob)
    return unusable(block.type);
  auto keyType = WireReader(*publicBlob).str();
  if (!keyType)
    return unusable(block.type);
  if (*keyType == "ssh-dss")
    return kDsa;
  static constexpr std::array<std::string_view, 5> kTypes = {
      "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521"};
  if (std::find(kTypes.begin(), kTypes.end(), *keyType) == kTypes.end())
    return base::Error(fmt::format("ssh: unsupported key type {}", base::quote(*keyType)));
  // libssh 0.10 leaks the name of a private key type it does not know: it must not see one.
  auto privateSection = r.str();
  if (!privateSection)
    return unusable(block.type);
  WireReader p(*privateSection);
  auto check = p.u32();
  auto checkAgain = p.u32();
  auto privateType = p.str();
  if (!check || !checkAgain || privateType != keyType)
    return unusable(block.type);
  return std::nullopt;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

int noPassphrase(char*, int, int, void*) {
  return 0;
}

std::string base64Wrapped(std::string_view data) {
  std::string encoded(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  encoded.resize(static_cast<size_t>(n));
  std::string out;
  for (size_t i = 0; i < encoded.size(); i += 70)
    out += encoded.substr(i, 70) + "\n";
  return out;
}

// libssh 0.10 loses the public half of a PKCS #8 Ed25519 key and then cannot sign with it;
// the same key in the OpenSSH container imports whole.
std::optional<std::string> ed25519AsOpenssh(const PemBlock& block) {
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())));
  if (!bio)
    return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519)
    return std::nullopt;
  std::array<unsigned char, 32> seed{}, pub{};
  size_t seedLen = seed.size(), pubLen = pub.size();
  if (EVP_PKEY_get_raw_private_key(pkey.get(), seed.data(), &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pubLen) != 1 || seedLen != 32 ||
      pubLen != 32)
    return std::nullopt;
  std::string_view pubView(reinterpret_cast<const char*>(pub.data()), pub.size());
  std::string pubBlob;
  putStr(pubBlob, "ssh-ed25519");
  putStr(pubBlob, pubView);
  std::string priv;
  putU32(priv, 0x746f6c76);  // the two check words only need to be equal
  putU32(priv, 0x746f6c76);
  putStr(priv, "ssh-ed25519");
  putStr(priv, pubView);
  putStr(priv, std::string(reinterpret_cast<const char*>(seed.data()), seed.size()) +
                   std::string(pubView));
  putStr(priv, "");
  for (char pad = 1; priv.size() % 8 != 0; ++pad)
    priv.push_back(pad);
  std::string blob(kOpensshMagic);
  putStr(blob, "none");
  putStr(blob, "none");
  putStr(blob, "");
  putU32(blob, 1);
  putStr(blob, pubBlob);
  putStr(blob, priv);
  OPENSSL_cleanse(seed.data(), seed.size());
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64Wrapped(blob) +
                    "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(priv.data(), priv.size());
  OPENSSL_cleanse(blob.data(), blob.size());
  return pem;
}

KeyPtr importBase64(const std::string& pem) {
  ssh_key key = nullptr;
  // A non-null empty passphrase keeps OpenSSL from asking on the terminal.
  if (ssh_pki_import_privkey_base64(pem.c_str(), "", nullptr, nullptr, &key) != SSH_OK)
    return nullptr;
  return KeyPtr(key);
}

// Why a key libssh read cannot be used, if it cannot.
std::optional<base::Error> refuseKeyType(ssh_key key) {
  switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_ED25519:
      return std::nullopt;
    case SSH_KEYTYPE_DSS:
      return kDsa;
    default:
      return base::Error(fmt::format("ssh: unsupported key type {}",
                                     base::quote(ssh_key_type_to_char(ssh_key_type(key)))));
  }
}

}  // namespace

base::Result<KeyPtr> parsePrivateKey(std::string_view bytes) {
  // The decoders below take int lengths.
  if (bytes.size() > kMaxKeyFileBytes)
    return base::Error(fmt::format("ssh: the key file is larger than {} bytes", kMaxKeyFileBytes));
  auto block = firstPemBlock(bytes);
  if (!block)
    return bytes.starts_with("PuTTY-User-Key-File-") ? kPuttyKey : base::Error("ssh: no key found");
  if (size_t at = block->headers.find("Proc-Type:"); at != std::string::npos) {
    std::string_view line(block->headers);
    line = line.substr(at, line.find('\n', at) - at);
    if (line.find("ENCRYPTED") != std::string_view::npos)
      return kProtected;
  }
  const std::string& type = block->type;
  if (type == "DSA PRIVATE KEY")
    return kDsa;
  if (type == "OPENSSH PRIVATE KEY") {
    if (auto err = checkOpensshBlock(*block))
      return *err;
  } else if (type != "RSA PRIVATE KEY" && type != "EC PRIVATE KEY" && type != "PRIVATE KEY") {
    return base::Error(fmt::format("ssh: unsupported key type {}", base::quote(type)));
  }

  if (type == "PRIVATE KEY") {
    if (auto rewrapped = ed25519AsOpenssh(*block)) {
      KeyPtr key = importBase64(*rewrapped);
      OPENSSL_cleanse(rewrapped->data(), rewrapped->size());
      if (!key)
        return unusable(type);
      return key;
    }
  }
  KeyPtr key = importBase64(block->text);
  if (!key) {
    if (type == "PRIVATE KEY") {
      // libssh built without DSA refuses these outright; say why.
      std::unique_ptr<BIO, BioDeleter> bio(
          BIO_new_mem_buf(block->text.data(), static_cast<int>(block->text.size())));
      std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
          bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
      if (pkey && EVP_PKEY_get_base_id(pkey.get()) == EVP_PKEY_DSA)
        return kDsa;
    }
    return unusable(type);
  }
  if (auto refused = refuseKeyType(key.get()))
    return *refused;
  return key;
}

bool needsPassphrase(std::string_view bytes) {
  auto parsed = parsePrivateKey(bytes);
  return !parsed && parsed.error().message() == kProtected.message();
}

base::Result<std::unique_ptr<UnlockedKey>> decryptPrivateKey(std::string_view bytes,
                                                             const base::Secret& passphrase) {
  auto block = firstPemBlock(bytes);
  if (!block)
    return base::Error("ssh: no key found");
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(block->text.c_str(), passphrase.c_str(), nullptr, nullptr,
                                    &raw) != SSH_OK)
    return base::Error("ssh: wrong passphrase");
  KeyPtr key(raw);
  if (auto refused = refuseKeyType(key.get()))
    return *refused;
  return std::make_unique<UnlockedKey>(std::move(key));
}

base::Result<KeyPtr> UnlockedKey::copy() const {
  std::lock_guard lock(mutex_);
  enum ssh_keytypes_e type = ssh_key_type(key_.get());
  bool ecdsa = type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 ||
               type == SSH_KEYTYPE_ECDSA_P521;
  if (!ecdsa) {
    // libssh copies RSA keys through OpenSSL's parameters and Ed25519 keys byte by byte.
    KeyPtr copied(ssh_key_dup(key_.get()));
    if (!copied)
      return base::Error("ssh: cannot copy the decrypted private key");
    return copied;
  }
  // libssh's copy of an ECDSA key shares OpenSSL's key object with the original; written out
  // without a passphrase and read back, it shares nothing.
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key_.get(), nullptr, nullptr, nullptr, &text) != SSH_OK)
    return base::Error("ssh: cannot copy the decrypted private key");
  KeyPtr copied = importBase64(text);
  OPENSSL_cleanse(text, std::strlen(text));
  ssh_string_free_char(text);
  if (!copied)
    return base::Error("ssh: cannot copy the decrypted private key");
  return copied;
}

}  // namespace ssh
