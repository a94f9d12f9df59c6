// SPDX-License-Identifier: Apache-2.0
#pragma once

// For tests: both ends of a fresh socket pair, made or the test failed.

#include <gtest/gtest.h>

#include "base/socket.hpp"

namespace base {

struct Pair {
  Pair() {
    auto made = socketPair();
    EXPECT_TRUE(made) << made.error().message();
    if (made) {
      a = std::move(made->first);
      b = std::move(made->second);
    }
  }
  UniqueSocket a, b;
};

}  // namespace base
