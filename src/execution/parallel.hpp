// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/output.hpp"
#include "config/config.hpp"
#include "execution/connector.hpp"

namespace execution {

/// Runs `action` on every server at once, one worker task each, spread over a few event-loop
/// threads; prints the results and then every failure in the order delivered, and returns the
/// first failure delivered.
/// Returns only after every worker has finished and closed its connection. Once interrupted
/// or once `out` fails, it starts nothing more, prints what was gathered and a line for each
/// server cut off or not started, and returns why it stopped. Whatever a worker's connection
/// throws is that server's failure; a result or a failure waits for printing within the run's
/// output budget, a failure's message cut to what the budget holds.
base::Status executeActionParallel(const config::Action& action,
                                   const std::vector<const config::Server*>& servers,
                                   int64_t timeout, Connector& connector, base::Output& out);

}  // namespace execution
