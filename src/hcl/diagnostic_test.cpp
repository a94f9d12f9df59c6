// SPDX-License-Identifier: Apache-2.0
#include "hcl/diagnostic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hcl {
namespace {

Range rangeOf(int l1, int c1, int l2, int c2) {
  Range r;
  r.filename = std::make_shared<const std::string>("servers.hcl");
  r.start = Pos{l1, c1, 0};
  r.end = Pos{l2, c2, 0};
  return r;
}

Diagnostic diag(std::optional<Range> subject, const char* summary, const char* detail) {
  Diagnostic d;
  d.summary = summary;
  d.detail = detail;
  d.subject = std::move(subject);
  return d;
}

// A range on one line names the line once; otherwise both lines are named.
TEST(Diagnostic, RenderRange) {
  EXPECT_EQ(renderRange(rangeOf(1, 15, 1, 15)), "servers.hcl:1,15-15");
  EXPECT_EQ(renderRange(rangeOf(3, 3, 3, 7)), "servers.hcl:3,3-7");
  EXPECT_EQ(renderRange(rangeOf(1, 11, 2, 1)), "servers.hcl:1,11-2,1");
  EXPECT_EQ(renderRange(Range{}), ":1,1-1");
}

// One diagnostic in full; with more, the first in full and the count of the others.
TEST(Diagnostic, Render) {
  Diagnostic missing = diag(rangeOf(1, 15, 1, 15), "Missing required argument",
                            "The argument \"host\" is required, but no definition was found.");
  EXPECT_EQ(render({missing}),
            "servers.hcl:1,15-15: Missing required argument; The argument \"host\" is required, "
            "but no definition was found.");
  EXPECT_EQ(render({missing, missing, missing}),
            "servers.hcl:1,15-15: Missing required argument; The argument \"host\" is required, "
            "but no definition was found., and 2 other diagnostic(s)");
  Diagnostic unread =
      diag(std::nullopt, "Failed to read file", "The configuration file \"x\" could not be read.");
  EXPECT_EQ(render({unread}),
            "<no location>: Failed to read file; The configuration file \"x\" could not be read.");
  EXPECT_EQ(render({diag(rangeOf(2, 1, 4, 3), "S", "D")}), "servers.hcl:2,1-4,3: S; D");
  EXPECT_EQ(render({}), "");
}

// Any diagnostic makes a list fail.
TEST(Diagnostic, HasErrors) {
  EXPECT_FALSE(hasErrors({}));
  EXPECT_TRUE(hasErrors({diag(std::nullopt, "e", "e")}));
}

}  // namespace
}  // namespace hcl
