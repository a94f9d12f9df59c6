// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

#include "base/error.hpp"
#include "base/output.hpp"
#include "config/config.hpp"
#include "execution/execute.hpp"
#include "execution/plan.hpp"

namespace execution {

/// Prints what a run of `plan` would do, connecting to nothing: for each action its name and
/// description, how it runs and when it stops, each server with its route, and the command (in
/// quotes, escaped) or the script's path and size. Reads every script file, which must be a
/// regular file of at most `scriptLimit` bytes; fails as the run would on an action's unknown
/// server or an unreadable script.
base::Status printPlan(const config::Config& config, const Plan& plan, const RunOptions& options,
                       size_t scriptLimit, base::Output& out);

}  // namespace execution
