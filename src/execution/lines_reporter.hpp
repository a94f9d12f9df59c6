// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include "base/output.hpp"
#include "execution/reporter.hpp"

namespace execution {

/// How the live report looks on its streams.
struct LineStyle {
  bool padNames = false;  // names padded to the action's longest before the colon
  bool colorOut = false;  // colour the prefixes on standard output
  bool colorErr = false;  // colour the prefixes and failure lines on standard error
};

/// Every line of remote output as it arrives, as "NAME: line": remote standard output on `out`,
/// remote standard error and this program's own messages on `err`. A line is written whole, in
/// one write, so lines of servers never mix; a last line without a line feed gets one. Nothing
/// is held but each stream's unfinished line, up to kLongestHeldLine bytes: a longer line goes
/// out in pieces of that size, each on a line of its own.
std::unique_ptr<Reporter> linesReporter(base::Output& out, base::Output& err, LineStyle style);

inline constexpr size_t kLongestHeldLine = 64 * 1024;

}  // namespace execution
