// SPDX-License-Identifier: Apache-2.0
#include "hcl/arena.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hcl {
namespace {

struct Piece {
  unsigned char* at;
  size_t size;
  unsigned char fill;
};

// Every allocation is aligned as asked and keeps its bytes while many more follow it, through
// chunk changes and allocations larger than any chunk.
TEST(Arena, AllocationsAreAlignedAndDisjoint) {
  struct Request {
    size_t size;
    size_t align;
  };
  const Request requests[] = {
      {1, 1},    {3, 1},  {8, 8},    {24, 8}, {5, 4},       {16, 16}, {100, 2},
      {4000, 8}, {1, 16}, {9000, 8}, {0, 1},  {300000, 16}, {7, 1},   {64, 8},
  };
  Arena arena;
  std::vector<Piece> pieces;
  unsigned char fill = 1;
  for (int repeat = 0; repeat < 12; ++repeat) {
    for (const Request& r : requests) {
      auto* at = static_cast<unsigned char*>(arena.allocate(r.size, r.align));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % r.align, 0u) << r.size << "/" << r.align;
      std::memset(at, fill, r.size);
      pieces.push_back(Piece{at, r.size, fill});
      fill = static_cast<unsigned char>(fill % 250 + 1);
    }
  }
  for (const Piece& p : pieces)
    for (size_t i = 0; i < p.size; ++i)
      ASSERT_EQ(p.at[i], p.fill) << "a later allocation overwrote an earlier one";
}

// Copies of text and of trivially copyable items are equal to their sources and independent
// of them.
TEST(Arena, CopiesOutliveTheirSource) {
  Arena arena;
  std::string text = "heredoc line\n";
  std::string_view copy = arena.copy(std::string_view(text));
  std::vector<int> items = {3, 1, 4, 1, 5};
  std::span<int> itemsCopy = arena.copy(std::span<const int>(items));
  text.assign(text.size(), 'x');
  items.assign(items.size(), 0);
  EXPECT_EQ(copy, "heredoc line\n");
  EXPECT_EQ(std::vector<int>(itemsCopy.begin(), itemsCopy.end()),
            (std::vector<int>{3, 1, 4, 1, 5}));
  EXPECT_TRUE(arena.copy(std::string_view()).empty());
  EXPECT_TRUE(arena.copy(std::span<const int>()).empty());
}

}  // namespace
}  // namespace hcl
