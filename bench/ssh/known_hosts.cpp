// SPDX-License-Identifier: Apache-2.0
// Looks hosts up in a generated known_hosts as the connections of one run do: each lookup finds
// the lines for one host, then the key types to offer first. Prints the time of the first lookup
// (which reads the file) and the mean of the others.
//
//   known_hosts [LINES] [LOOKUPS] [HASHED_PERCENT]    (defaults 100000, 1000, 0)
//
// Most lines name one host plainly; one in a thousand is a wildcard pattern, and HASHED_PERCENT
// of them carry a hashed name, which only a full scan can match.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ssh/known_hosts.hpp"

namespace {

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "|1|salt|hash" for `name`, as ssh-keygen -H writes it.
std::string hashed(const std::string& name) {
  unsigned char salt[20];
  RAND_bytes(salt, sizeof salt);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), salt, sizeof salt, reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), mac, &macLen);
  return "|1|" + base64(salt, sizeof salt) + "|" + base64(mac, macLen);
}

std::string hostName(long i) {
  return "h" + std::to_string(i) + ".example.org";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 100000;
  long lookups = argc > 2 ? std::atol(argv[2]) : 1000;
  long hashedPercent = argc > 3 ? std::atol(argv[3]) : 0;
  const std::string key =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFFl9Ml2CtQG2kFB+ZpRcDIpiPR6JoCosuAc4bbjKmE0";

  auto home =
      std::filesystem::temp_directory_path() / ("known_hosts_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(home / ".ssh");
  {
    std::ofstream out(home / ".ssh" / "known_hosts");
    for (long i = 0; i < lines; ++i)
      if (i % 1000 == 999)
        out << "*.zone" << i << ".example.net " << key << "\n";
      else if (i % 100 < hashedPercent)
        out << hashed(hostName(i)) << " " << key << "\n";
      else
        out << hostName(i) << " " << key << "\n";
  }
  setenv("HOME", home.c_str(), 1);

  std::mt19937 random(1);
  std::uniform_int_distribution<long> pick(0, lines - 1);
  double first = 0;
  size_t found = 0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < lookups; ++i) {
    auto entries = ssh::knownHostsFor(hostName(pick(random)), 22);
    if (!entries) {
      std::fprintf(stderr, "%s\n", entries.error().message().c_str());
      return 1;
    }
    found += entries->keyTypes().size();
    if (i == 0) {
      first = secondsSince(start);
      start = std::chrono::steady_clock::now();
    }
  }
  double rest = secondsSince(start);
  std::printf(
      "%ld lines (%ld%% hashed), %ld lookups, %zu found: first %.1f ms, then %.3f ms each, "
      "%.2f s in all\n",
      lines, hashedPercent, lookups, found, first * 1e3,
      lookups > 1 ? rest * 1e3 / static_cast<double>(lookups - 1) : 0.0, first + rest);
  std::filesystem::remove_all(home);
  return 0;
}
