// SPDX-License-Identifier: Apache-2.0
// Measures the SSH layer against a local sshd: many parallel connections running `true`, or
// one command's large standard output captured into memory.
//
//   driver parallel N PORT USER KEY      (HOME must hold the known_hosts for the server)
//   driver capture BYTES PORT USER KEY
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ssh/ssh_client.hpp"

namespace {

// Sums user and system CPU time over all of the process's threads, so in parallel mode it counts
// every connection's work, not just the main thread's.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is the process's high-water resident size in kilobytes on Linux; it never falls, so
// later reads include everything seen before.
long peakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: driver parallel|capture N PORT USER KEY\n");
    return 2;
  }
  std::string mode = argv[1];
  long long n = std::atoll(argv[2]);
  ssh::Target server{"bench", "127.0.0.1", std::atoll(argv[3]), argv[4], "", argv[5]};
  // Taken before any connection, so the capture report can set the baseline beside the peak.
  long rssBefore = peakRssKb();
  double cpuBefore = cpuSeconds();
  auto start = std::chrono::steady_clock::now();

  if (mode == "parallel") {
    std::atomic<int> ok{0};
    std::vector<std::thread> workers;
    for (long long i = 0; i < n; ++i) {
      // One thread per connection, all started before any is joined; the lambda holds server and
      // ok by reference, which outlive the threads because they are joined below.
      workers.emplace_back([&] {
        auto client = ssh::NewSSHClient(server, 300);
        if (!client) {
          std::fprintf(stderr, "%s\n", client.error().message().c_str());
          return;
        }
        if ((*client)->ExecuteCommand("true"))
          ++ok;
        (void)(*client)->Close();
      });
    }
    for (auto& w : workers)
      w.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpuSeconds() - cpuBefore;
    std::printf(
        "connections ok: %d/%lld\nwall: %.2f s\nclient CPU: %.3f s (%.2f ms per connection)\n"
        "peak RSS: %.1f MB\n",
        ok.load(), n, wall, cpu, cpu * 1000.0 / static_cast<double>(n), peakRssKb() / 1024.0);
    // Any failed connection makes the run fail.
    return ok.load() == n ? 0 : 1;
  }

  auto client = ssh::NewSSHClient(server, 30);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }
  // Timing restarts after the handshake, so the throughput counts only the transfer.
  auto connected = std::chrono::steady_clock::now();
  double cpuConnected = cpuSeconds();
  // head -c N /dev/zero writes exactly N zero bytes, so any other size means the output was cut
  // short.
  auto out = (*client)->ExecuteCommand("head -c " + std::to_string(n) + " /dev/zero");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
  if (!out || static_cast<long long>(out->size()) != n) {
    std::fprintf(stderr, "capture failed: %s\n",
                 out ? "short output" : out.error().message().c_str());
    return 1;
  }
  // Here a megabyte is 1e6 bytes, while RSS figures divide kilobytes by 1024.
  double mb = static_cast<double>(n) / 1e6;
  // The ratio is peak bytes per output byte: a peak of 250000 KB for N=100000000 gives
  // 250000*1024/1e8 = 2.56x.
  std::printf(
      "captured: %.0f MB in %.2f s = %.1f MB/s (client CPU %.2f s)\n"
      "peak RSS: %.1f MB (%.2fx the output; %.1f MB before connecting)\n",
      mb, secs, mb / secs, cpuSeconds() - cpuConnected, peakRssKb() / 1024.0,
      peakRssKb() * 1024.0 / static_cast<double>(n), rssBefore / 1024.0);
  return 0;
}
