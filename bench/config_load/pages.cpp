// SPDX-License-Identifier: Apache-2.0
// What the first write to fresh memory costs on this machine: writes MIB mebibytes twice, in
// 4 KiB pages, in 4 KiB pages made resident first (MADV_POPULATE_WRITE), and in 2 MiB pages.
// Usage: g++ -O2 pages.cpp -o pages && ./pages [MIB]

#include <sys/mman.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

double milliseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

enum class Pages { Small, SmallPopulated, Huge };

void measure(size_t bytes, Pages pages, const char* name) {
  void* mapped =
      mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  auto* at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(mapped) + kHugePage - 1) &
                                     ~(kHugePage - 1));
  double start = milliseconds();
  if (pages == Pages::Huge)
    madvise(at, bytes, MADV_HUGEPAGE);
  if (pages != Pages::Small)
    madvise(at, bytes, MADV_POPULATE_WRITE);
  double prepared = milliseconds();
  std::memset(at, 1, bytes);
  double first = milliseconds();
  std::memset(at, 2, bytes);
  double second = milliseconds();
  std::printf("%-26s prepare %7.3f ms  first write %7.3f ms  second write %7.3f ms\n", name,
              prepared - start, first - prepared, second - first);
  munmap(mapped, bytes + kHugePage);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  size_t bytes = (mib << 20) & ~(kHugePage - 1);
  if (bytes == 0) {
    std::fprintf(stderr, "usage: %s [MIB], at least 2\n", argv[0]);
    return 2;
  }
  std::printf("%zu MiB\n", bytes >> 20);
  measure(bytes, Pages::Small, "4 KiB pages");
  measure(bytes, Pages::SmallPopulated, "4 KiB pages, populated");
  measure(bytes, Pages::Huge, "2 MiB pages");
  return 0;
}
