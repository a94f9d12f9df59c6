// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/config.hpp"
#include "execution/connector.hpp"
#include "execution/reporter.hpp"

namespace execution {

/// How one action went: the servers visited and the visits that failed.
struct Tally {
  size_t visits = 0;
  size_t failures = 0;
};

/// Visits `servers` one after another, reporting each outcome and going on after a failure;
/// keeps every connection open until the last server, then closes them most recent first.
/// Once interrupted or once the reporter's writes fail, it starts no further server, reports
/// each one cut off or not started, and closes what it opened. Whatever a visit throws is a
/// failed visit.
Tally executeActionSequential(const config::Action& action,
                              const std::vector<const config::Server*>& servers, int64_t timeout,
                              Connector& connector, Reporter& reporter);

}  // namespace execution
