// SPDX-License-Identifier: Apache-2.0
#include "execution/execute.hpp"

#include <fmt/format.h>

#include "execution/guard.hpp"
#include "execution/parallel.hpp"
#include "execution/sequential.hpp"
#include "execution/stop.hpp"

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
                     base::Output& out) {
  out.write(fmt::format("🚀 Starting execution of {} actions...\n", plan.actions.size()));
  Tally total;
  for (const PlannedAction& planned : plan.actions) {
    if (auto stop = stopReason(out))
      return *stop;
    const config::Action& action = *planned.action;
    if (planned.leftWithoutServers) {
      out.write(
          fmt::format("\n⏭ Skipping action {}: the selection leaves it no server\n", action.Name));
      continue;
    }
    out.write(fmt::format("\n⚡ Executing action: {}\n", action.Name));
    if (!action.Description.empty())
      out.write(fmt::format("📝 Description: {}\n", action.Description));
    const auto& servers = planned.servers;
    if (!servers)
      return base::Error::wrap(fmt::format("failed to get servers for action {}", action.Name),
                               servers.error());
    out.write(fmt::format("🌐 Target servers: {}\n", servers->size()));
    total.visits += servers->size();
    ActionScope scope(connector);
    if (action.Parallel || options.parallel) {
      base::Status status =
          executeActionParallel(action, *servers, options.timeout, connector, out);
      if (auto stop = stopReason(out))
        return *stop;
      if (!status)
        return base::Error::wrap(fmt::format("failed to execute action {}", action.Name),
                                 status.error());
    } else {
      total.failures +=
          executeActionSequential(action, *servers, options.timeout, connector, out).failures;
    }
  }
  if (auto stop = stopReason(out))
    return *stop;
  // A failed visit is printed where it happens and does not stop the run, but the run as a
  // whole must not claim success.
  if (total.failures > 0)
    return base::Error(fmt::format("{} of {} server runs failed", total.failures, total.visits));
  out.write("\n✅ All actions completed successfully!\n");
  return base::Status::success();
}

}  // namespace

base::Status executeConfig(const config::Config& config, const RunOptions& options,
                           Connector& connector, base::Output& out) {
  try {
    auto plan = planRun(config, Selection{});
    if (!plan)
      return plan.error();
    return executePlan(*plan, options, connector, out);
  } catch (...) {
    return kOutOfMemory;  // the plan itself did not fit
  }
}

base::Status executePlan(const Plan& plan, const RunOptions& options, Connector& connector,
                         base::Output& out) {
  // The runners turn what one server's work throws into its failure; what is left (a report
  // that could not be written for want of memory) ends the run with an error, not the process.
  try {
    return runPlan(plan, options, connector, out);
  } catch (...) {
    try {
      return internalError();
    } catch (...) {
      return kOutOfMemory;
    }
  }
}

}  // namespace execution
