#include "ssh/capture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ssh {
namespace {

// Appends of any size come back whole and in order, across chunk boundaries.
TEST(Capture, JoinsAppendsInOrder) {
  const size_t sizes[] = {0, 1, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1, 3 * 1024 * 1024 + 7};
  for (size_t size : sizes) {
    Capture c;
    std::string want;
    for (size_t i = 0; want.size() < size; ++i) {
      std::string piece(std::min<size_t>(size - want.size(), 1 + i * 37 % 5000),
                        static_cast<char>('a' + i % 26));
      c.append(piece.data(), piece.size());
      want += piece;
    }
    EXPECT_EQ(c.size(), size);
    EXPECT_EQ(c.take(), want) << size;
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.take(), "");
  }
}

// A buffer dropped without take() gives back heap and mapped chunks alike (the sanitizer
// build's leak check watches this).
TEST(Capture, ReleasesWhatWasNotTaken) {
  Capture c;
  std::string piece(100 * 1024, 'x');
  for (int i = 0; i < 8; ++i)
    c.append(piece.data(), piece.size());
  EXPECT_EQ(c.size(), 8 * piece.size());
}

}  // namespace
}  // namespace ssh
