// SPDX-License-Identifier: Apache-2.0
#include "execution/plan.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace execution {

base::Result<Plan> planRun(const config::Config& config, const Selection& selection) {
  Plan plan;
  plan.config = &config;
  // Without a selection, every action of the file is planned in file order and its server lookup
  // is stored as is, so a lookup failure is carried in the plan rather than returned. No check is
  // made that anything is left to run.
  if (!selection.any()) {
    for (const config::Action& action : config.Actions)
      plan.actions.push_back({&action, config::getServersForAction(action, config), false});
    return plan;
  }

  auto actions = selectActions(config, selection);
  if (!actions)
    return actions.error();
  auto filter = ServerFilter::build(config, selection);
  if (!filter)
    return filter.error();
  for (const config::Action* action : *actions) {
    auto servers = config::getServersForAction(*action, config);
    if (!servers)
      return base::Error::wrap(fmt::format("failed to get servers for action {}", action->Name),
                               servers.error());
    // This is recorded before filtering, so an action that had no servers to begin with is never
    // marked as skipped.
    bool hadServers = !servers->empty();
    std::erase_if(*servers, [&](const config::Server* server) { return !filter->keeps(*server); });
    // Only `--limit` or `--exclude` can empty a list. With only action names selected, the filter
    // keeps every server, so this stays false.
    bool leftWithout = selection.narrowsServers() && hadServers && servers->empty();
    plan.actions.push_back({action, std::move(servers), leftWithout});
  }
  // `any_of` over an empty list is false, so a selection that takes up no action, such as
  // skipActions "*", also fails here.
  bool anyToRun =
      std::any_of(plan.actions.begin(), plan.actions.end(),
                  [](const PlannedAction& planned) { return !planned.leftWithoutServers; });
  if (!anyToRun)
    return base::Error("the selection leaves no action to run");
  return plan;
}

}  // namespace execution
