// SPDX-License-Identifier: Apache-2.0
#include "execution/execute.hpp"

#include <fmt/format.h>

#include "execution/guard.hpp"
#include "execution/parallel.hpp"
#include "execution/sequential.hpp"
#include "execution/stop.hpp"
#include "execution/text_reporter.hpp"

namespace execution {
namespace {

// Ends what an action's connections shared, however the action ends.
class ActionScope {
 public:
  explicit ActionScope(Connector& connector) : connector_(connector) {}
  ActionScope(const ActionScope&) = delete;
  ActionScope& operator=(const ActionScope&) = delete;
  ~ActionScope() { connector_.endAction(); }

 private:
  Connector& connector_;
};

// Made at start-up: the run's error when not even a message can be made any more.
const base::Error kOutOfMemory("internal error: out of memory");

base::Status runPlan(const Plan& plan, const RunOptions& options, Connector& connector,
                     Reporter& reporter) {
  reporter.runStarted(*plan.config, plan.actions.size());
  Tally total;
  for (const PlannedAction& planned : plan.actions) {
    if (auto stop = stopReason(reporter))
      return *stop;
    const config::Action& action = *planned.action;
    if (planned.leftWithoutServers) {
      reporter.actionSkipped(action);
      continue;
    }
    reporter.actionStarted(action);
    const auto& servers = planned.servers;
    if (!servers)
      return base::Error::wrap(fmt::format("failed to get servers for action {}", action.Name),
                               servers.error());
    bool parallel = action.Parallel || options.parallel;
    reporter.serversChosen(action, *servers, parallel);
    total.visits += servers->size();
    ActionScope scope(connector);
    if (parallel) {
      base::Status status = executeActionParallel(action, *servers, options.timeout, connector,
                                                  reporter, options.fanout);
      reporter.actionEnded(action);
      if (auto stop = stopReason(reporter))
        return *stop;
      if (!status && !options.failureStop)
        return base::Error::wrap(fmt::format("failed to execute action {}", action.Name),
                                 status.error());
    } else {
      total.failures +=
          executeActionSequential(action, *servers, options.timeout, connector, reporter).failures;
      reporter.actionEnded(action);
    }
  }
  if (auto stop = stopReason(reporter))
    return *stop;
  if (options.failureStop)
    total.failures = options.failureStop->failedVisits();
  // A failed visit is reported where it happens and does not stop the run, but the run as a
  // whole must not claim success.
  if (total.failures > 0)
    return base::Error(fmt::format("{} of {} server runs failed", total.failures, total.visits));
  return base::Status::success();
}

}  // namespace

base::Status executeConfig(const config::Config& config, const RunOptions& options,
                           Connector& connector, Reporter& reporter) {
  base::Result<Plan> plan = base::Error("no plan");
  try {
    plan = planRun(config, Selection{});
  } catch (...) {
    return kOutOfMemory;  // the plan itself did not fit
  }
  if (!plan)
    return plan.error();
  return executePlan(*plan, options, connector, reporter);
}

base::Status executePlan(const Plan& plan, const RunOptions& options, Connector& connector,
                         Reporter& reporter) {
  // The runners turn what one server's work throws into its failure; what is left (a report
  // that could not be written for want of memory) ends the run with an error, not the process.
  base::Status status = base::Status::success();
  try {
    status = runPlan(plan, options, connector, reporter);
  } catch (...) {
    try {
      status = internalError();
    } catch (...) {
      status = kOutOfMemory;
    }
  }
  try {
    reporter.runEnded(status);
  } catch (...) {
    return kOutOfMemory;
  }
  return status;
}

base::Status executeConfig(const config::Config& config, const RunOptions& options,
                           Connector& connector, base::Output& out) {
  std::unique_ptr<Reporter> reporter;
  try {
    reporter = textReporter(out);
  } catch (...) {
    return kOutOfMemory;
  }
  return executeConfig(config, options, connector, *reporter);
}

base::Status executePlan(const Plan& plan, const RunOptions& options, Connector& connector,
                         base::Output& out) {
  std::unique_ptr<Reporter> reporter;
  try {
    reporter = textReporter(out);
  } catch (...) {
    return kOutOfMemory;
  }
  return executePlan(plan, options, connector, *reporter);
}

}  // namespace execution
