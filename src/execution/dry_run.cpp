// SPDX-License-Identifier: Apache-2.0
#include "execution/dry_run.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

#include "base/file.hpp"
#include "base/quote.hpp"

namespace execution {
namespace {

using ServersByName = std::unordered_map<std::string_view, const config::Server*>;

// "name (user@host:port via hop via its hop ...)", the nearest hop first.
std::string serverLine(const config::Server& server, const ServersByName& byName) {
  std::string line =
      fmt::format("    - {} ({}@{}:{}", server.Name, server.User, server.Host, server.Port);
  // Loading refused jump loops, so the chain ends; the bound is for a config built otherwise.
  const config::Server* at = &server;
  // A chain without a loop has fewer hops than there are servers. With one server "a" jumping to
  // itself, the line gets one " via a" and stops once hops reaches 1.
  for (size_t hops = 0; !at->Jump.empty() && hops < byName.size(); ++hops) {
    line += " via " + at->Jump;
    auto next = byName.find(at->Jump);
    // An undefined jump name is still printed, but it ends the chain because there is no server to
    // follow.
    if (next == byName.end())
      break;
    at = next->second;
  }
  return line + ")\n";
}

// What ends the run early: the limit on failed servers when one is set, else today's rules.
std::string stopRule(bool parallel, const RunOptions& options) {
  // With a limit of 1 this reads "more than 1 server has failed"; with 3, "more than 3 servers
  // have failed".
  if (options.maxFailures)
    return fmt::format("the run stops once more than {} server{} failed", *options.maxFailures,
                       *options.maxFailures == 1 ? " has" : "s have");
  return parallel ? "the first failure ends the run" : "a failure does not stop the action";
}

std::string howItRuns(const config::Action& action, const RunOptions& options) {
  // Either the action's own flag or the run's option makes it parallel. A fanout of 0 means no
  // bound, so every server is shown as starting at once.
  bool parallel = action.Parallel || options.parallel;
  if (parallel && options.fanout > 0)
    return fmt::format("  🔀 Parallel: at most {} servers at once; {}\n", options.fanout,
                       stopRule(true, options));
  if (parallel)
    return fmt::format("  🔀 Parallel: every server at once; {}\n", stopRule(true, options));
  return fmt::format("  🔁 Sequential: one server after another; {}\n", stopRule(false, options));
}

base::Status printAction(const PlannedAction& planned, const RunOptions& options,
                         const ServersByName& byName, size_t scriptLimit, base::Output& out) {
  // The whole block is built in `text` and written once, so an unreadable script leaves nothing of
  // this action printed.
  const config::Action& action = *planned.action;
  if (planned.leftWithoutServers) {
    out.write(
        fmt::format("\n⏭ Skipping action {}: the selection leaves it no server\n", action.Name));
    return base::Status::success();
  }
  // An unknown server name fails the dry run with the same wrapped message the real run gives.
  if (!planned.servers)
    return base::Error::wrap(fmt::format("failed to get servers for action {}", action.Name),
                             planned.servers.error());
  std::string text = fmt::format("\n⚡ Action: {}\n", action.Name);
  if (!action.Description.empty())
    text += fmt::format("📝 Description: {}\n", action.Description);
  text += howItRuns(action, options);
  text += fmt::format("  🌐 Target servers: {}\n", planned.servers->size());
  for (const config::Server* server : *planned.servers)
    text += serverLine(*server, byName);
  // Validation allows exactly one of command and script, so an empty command means the action has
  // a script.
  if (!action.Command.empty()) {
    text += fmt::format("  💻 Command: {}\n", base::quote(action.Command));
  } else {
    // The script is read only to report its size; reading is bounded by scriptLimit.
    auto script = base::readFile(action.Script, scriptLimit);
    if (!script)
      return base::Error::wrap(fmt::format("failed to read script file {}", action.Script),
                               script.error());
    text += fmt::format("  📜 Script: {} ({} bytes)\n", action.Script, script->size());
  }
  out.write(text);
  return base::Status::success();
}

}  // namespace

base::Status printPlan(const config::Config& config, const Plan& plan, const RunOptions& options,
                       size_t scriptLimit, base::Output& out) {
  // The string_view keys point into the config's server names, which outlive the map within this
  // call. emplace keeps the first server when a name repeats.
  ServersByName byName;
  for (const config::Server& server : config.Servers)
    byName.emplace(server.Name, &server);
  out.write(fmt::format("🧪 Dry run of {} actions: nothing is connected to or run\n",
                        plan.actions.size()));
  // The first action that fails ends the plan; the actions before it are already written.
  for (const PlannedAction& planned : plan.actions)
    if (base::Status printed = printAction(planned, options, byName, scriptLimit, out); !printed)
      return printed;
  return base::Status::success();
}

}  // namespace execution
