// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "execution/selection.hpp"

namespace execution {

/// One action as a run will take it.
struct PlannedAction {
  const config::Action* action = nullptr;
  /// Its servers, narrowed by the selection; without a selection, the failure to find them is
  /// kept here and ends the run only when the action's turn comes.
  base::Result<std::vector<const config::Server*>> servers = std::vector<const config::Server*>{};
  /// The selection took every server it had: the run passes it over with one line.
  bool leftWithoutServers = false;
};

/// What a run will do, worked out before it connects anywhere; the run and a dry run both
/// follow it.
struct Plan {
  const config::Config* config = nullptr;
  std::vector<PlannedAction> actions;
};

/// The plan for `config` under `selection`. With a selection every problem is found here,
/// before any connection: a pattern that matches nothing, an action's unknown server, and a
/// selection that leaves no action to run.
base::Result<Plan> planRun(const config::Config& config, const Selection& selection);

}  // namespace execution
