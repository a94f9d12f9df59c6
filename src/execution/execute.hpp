// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/output.hpp"
#include "config/config.hpp"
#include "execution/connector.hpp"
#include "execution/failure_stop.hpp"
#include "execution/plan.hpp"
#include "execution/reporter.hpp"

namespace execution {

/// The flags of one `execute` run.
struct RunOptions {
  bool parallel = false;  // run every action on all of its servers at once
  int64_t timeout = 30;   // connect time-out in seconds for every server
  size_t fanout = 0;      // most servers in flight at once in a parallel action; 0: no bound
  /// --max-failures: the reporter the run is given, which stops it once too many servers
  /// failed; with it, a parallel action's failure no longer ends the run by itself.
  const FailureStop* failureStop = nullptr;
  std::optional<size_t> maxFailures{};  // the limit that reporter holds, for the plan
};

/// Runs every action of `config` in file order, telling `reporter` what happens. Fails at once on
/// a selection or parallel failure; after the last action, fails with "N of M server runs
/// failed" when any sequential visit failed. Once interrupted or once the reporter's writes fail,
/// it starts no further server or action and returns why it stopped, after the report of what
/// had been gathered. Throws nothing: what one server's work throws is that server's failure,
/// and anything else thrown ends the run with "internal error: ...".
base::Status executeConfig(const config::Config& config, const RunOptions& options,
                           Connector& connector, Reporter& reporter);
/// The same with the default report, written to `out`.
base::Status executeConfig(const config::Config& config, const RunOptions& options,
                           Connector& connector, base::Output& out);

/// The same over the actions and servers of `plan`; an action the selection left without a
/// server is reported as skipped instead of running.
base::Status executePlan(const Plan& plan, const RunOptions& options, Connector& connector,
                         Reporter& reporter);
/// The same with the default report, written to `out`.
base::Status executePlan(const Plan& plan, const RunOptions& options, Connector& connector,
                         base::Output& out);

}  // namespace execution
