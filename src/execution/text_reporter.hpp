// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include "base/output.hpp"
#include "execution/reporter.hpp"

namespace execution {

/// The default report, written to `out`: a line as each server starts connecting and, with a
/// sequential action, each outcome as it comes; a parallel action's outcomes wait for its last
/// server and then come successes first, failures next, servers cut off last, each in the
/// order delivered. Output is held in memory, within the run's output budget.
std::unique_ptr<Reporter> textReporter(base::Output& out);

}  // namespace execution
