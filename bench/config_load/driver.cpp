// SPDX-License-Identifier: Apache-2.0
// Times parse and decode of one configuration file, the way the program loads it.
// Usage: config_load_driver FILE [ROUNDS]; run with ROUNDS=1 to measure peak memory.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "hcl/decode.hpp"
#include "hcl/parser.hpp"

namespace {

const hcl::BodySchema kServer{{{"host", hcl::FieldType::String, true},
                               {"port", hcl::FieldType::Int64},
                               {"user", hcl::FieldType::String, true},
                               {"password", hcl::FieldType::String},
                               {"key_file", hcl::FieldType::String},
                               {"tags", hcl::FieldType::MapOfString}},
                              {}};
const hcl::BodySchema kAction{{{"description", hcl::FieldType::String},
                               {"command", hcl::FieldType::String},
                               {"script", hcl::FieldType::String},
                               {"servers", hcl::FieldType::ListOfString},
                               {"tags", hcl::FieldType::ListOfString},
                               {"timeout", hcl::FieldType::Int64},
                               {"parallel", hcl::FieldType::Bool}},
                              {}};
const hcl::BodySchema kFile{{}, {{"server", {"name"}, &kServer}, {"action", {"name"}, &kAction}}};

// CPU time of this process: on a shared machine it varies far less than wall time.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::string text(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);

  double bestParse = 1e9, bestDecode = 1e9, bestTotal = 1e9;
  size_t blocks = 0;
  for (int round = 0; round < rounds; ++round) {
    double t0 = cpuSeconds();
    // The last round hands the text over, as the program does, so peak memory is not inflated
    // by a copy kept for further rounds.
    auto parsed = hcl::parse(round + 1 == rounds ? std::move(text) : text, argv[1]);
    double t1 = cpuSeconds();
    if (hcl::hasErrors(parsed.diagnostics)) {
      std::fprintf(stderr, "parse failed: %s\n", hcl::render(parsed.diagnostics).c_str());
      return 1;
    }
    hcl::Diagnostics diagnostics;
    auto decoded = hcl::decode(*parsed.file->body, kFile, diagnostics);
    double t2 = cpuSeconds();
    if (hcl::hasErrors(diagnostics)) {
      std::fprintf(stderr, "decode failed: %s\n", hcl::render(diagnostics).c_str());
      return 1;
    }
    blocks = decoded.blocks.size();
    bestParse = std::min(bestParse, t1 - t0);
    bestDecode = std::min(bestDecode, t2 - t1);
    bestTotal = std::min(bestTotal, t2 - t0);
  }
  std::printf("file: %.2f MB, %zu blocks, best CPU time of %d rounds\n", mb, blocks, rounds);
  std::printf("parse:  %.3f s  %.1f MB/s\n", bestParse, mb / bestParse);
  std::printf("decode: %.3f s  %.1f MB/s\n", bestDecode, mb / bestDecode);
  std::printf("total:  %.3f s  %.1f MB/s\n", bestTotal, mb / bestTotal);
  return 0;
}
