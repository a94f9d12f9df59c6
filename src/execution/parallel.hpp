// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "execution/connector.hpp"
#include "execution/reporter.hpp"

namespace execution {

/// Runs `action` on every server at once, one worker task each, spread over a few event-loop
/// threads; reports each server's end as it is delivered and returns the first failure
/// delivered. Returns only after every worker has finished and closed its connection. Once
/// interrupted or once the reporter's writes fail, it starts nothing more, reports each server
/// cut off or not started, and returns why it stopped. Whatever a worker's connection throws
/// is that server's failure. A failure's message holds its size of the run's output budget
/// while it is reported, cut to what the budget holds. With a `fanout` above 0, at most that
/// many servers are in flight at once: each next server starts as one before it ends, a
/// sliding window.
base::Status executeActionParallel(const config::Action& action,
                                   const std::vector<const config::Server*>& servers,
                                   int64_t timeout, Connector& connector, Reporter& reporter,
                                   size_t fanout = 0);

}  // namespace execution
