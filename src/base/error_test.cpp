// SPDX-License-Identifier: Apache-2.0
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

// Two wraps give a chain of three layers; each cause() step drops one prefix, and the innermost
// error has no cause.
TEST(Error, WrapBuildsMessageFromOutsideInAndKeepsCause) {
  Error inner("at least one server must be defined");
  Error middle = Error::wrap("configuration validation failed", inner);
  Error outer = Error::wrap("validation failed", middle);
  EXPECT_EQ(outer.message(),
            "validation failed: configuration validation failed: at least one server must be "
            "defined");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), middle.message());
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), "at least one server must be defined");
  EXPECT_EQ(inner.cause(), nullptr);
}

// Copies and wrappers share the innermost text instead of copying it: the pieces of the
// message point into the first error's text, which they keep alive.
TEST(Error, CopiesAndWrappersShareTheText) {
  // A megabyte of text makes a copy cost something, and the check below compares addresses, not
  // contents.
  std::string big(1 << 20, 'x');
  Error outer("");
  const char* innermost = nullptr;
  {
    Error inner(big);
    // The address of the inner error's only piece, which is its own text.
    innermost = inner.pieces()[0].data();
    const Error& seen = inner;
    Error copy = seen;
    // inner and copy end with this block, so after it only outer's chain keeps their shared record
    // alive.
    outer = Error::wrap("outer", Error::wrap("middle", copy));
  }
  auto pieces = outer.pieces("Error: ", "\n");
  // Five pieces: the head, the two prefixes, the shared text and the tail.
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0], "Error: ");
  EXPECT_EQ(pieces[1], "outer: ");
  EXPECT_EQ(pieces[2], "middle: ");
  // The same address, not just equal bytes: the innermost text was never copied.
  EXPECT_EQ(pieces[3].data(), innermost);
  EXPECT_EQ(pieces[4], "\n");
  EXPECT_TRUE(outer.message() == "outer: middle: " + big);
}

TEST(Error, WithCauseKeepsPreformattedMessage) {
  // The message does not run on into the cause, so pieces() yields a single piece and message() is
  // exactly the text given.
  Error error = Error::withCause("command execution failed: x, stderr: ", Error("x"));
  EXPECT_EQ(error.message(), "command execution failed: x, stderr: ");
  EXPECT_EQ(error.cause()->message(), "x");
  EXPECT_EQ(error.pieces(), std::vector<std::string_view>{"command execution failed: x, stderr: "});
}

TEST(Result, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // A Result holding an Error converts to false.
  Result<int> bad(Error("nope"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  Status fine;
  EXPECT_TRUE(fine.ok());
  // A Status made from an Error is a failure, while a default-made one is a success.
  Status failed = Error("broken");
  EXPECT_EQ(failed.error().message(), "broken");
}

}  // namespace
}  // namespace base
