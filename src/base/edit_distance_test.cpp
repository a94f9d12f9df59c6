// SPDX-License-Identifier: Apache-2.0
#include "base/edit_distance.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EditDistance, CountsInsertionsDeletionsAndSubstitutions) {
  EXPECT_EQ(editDistanceBytes("", ""), 0u);
  EXPECT_EQ(editDistanceBytes("lst", "list"), 1u);
  EXPECT_EQ(editDistanceBytes("e", "execute"), 6u);
  EXPECT_EQ(editDistanceBytes("kitten", "sitting"), 3u);
  EXPECT_EQ(editDistanceBytes("validate", ""), 8u);
}

TEST(EditDistance, RunesCountMultiByteCharactersOnce) {
  // The "ö" is two bytes in UTF-8, so by bytes the distance is 2 (one substitution, one deletion)
  // but by runes only 1.
  EXPECT_EQ(editDistanceBytes("h\xc3\xb6st", "host"), 2u);
  EXPECT_EQ(editDistanceRunes("h\xc3\xb6st", "host"), 1u);
  // Two different invalid bytes map to two different negative runes, so they count as one
  // substitution.
  EXPECT_EQ(editDistanceRunes("\xff", "\xfe"), 1u);
}

}  // namespace
}  // namespace base
