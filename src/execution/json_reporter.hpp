// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

#include "base/output.hpp"
#include "execution/reporter.hpp"

namespace execution {

/// JSON Lines on `out`, nothing else: a "run" record first, a "result" record for each server
/// of each action as its part ends, with both streams of its output (held within the run's
/// output budget until then), and a "summary" record last. `version` and `configPath` go into
/// the run record.
std::unique_ptr<Reporter> jsonReporter(base::Output& out, std::string version,
                                       std::string configPath);

}  // namespace execution
