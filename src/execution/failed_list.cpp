// SPDX-License-Identifier: Apache-2.0
#include "execution/failed_list.hpp"

namespace execution {

void FailedList::runStarted(const config::Config& config, size_t actions) {
  config_ = &config;
  failed_.assign(config.Servers.size(), false);
  for (const config::Server& server : config.Servers)
    places_.emplace(&server, places_.size());
  inner_.runStarted(config, actions);
}

// Counted here and in actionSkipped alike, so that runEnded can treat the plan's actions from this
// count onward as the ones the run never reached.
void FailedList::actionStarted(const config::Action& action) {
  ++actionsReached_;
  inner_.actionStarted(action);
}

void FailedList::actionSkipped(const config::Action& action) {
  ++actionsReached_;
  inner_.actionSkipped(action);
}

void FailedList::serversChosen(const config::Action& action,
                               std::span<const config::Server* const> servers, bool parallel) {
  inner_.serversChosen(action, servers, parallel);
}

void FailedList::serverConnecting(const config::Server& server) {
  inner_.serverConnecting(server);
}

std::unique_ptr<ServerOutput> FailedList::output(const config::Server& server) {
  return inner_.output(server);
}

// Any outcome but Ok counts, so interrupted and not-started servers are listed along with failed
// ones; the lock is held because servers may end on parallel runners while names() or another
// serverEnded touches failed_.
void FailedList::serverEnded(ServerResult result, std::unique_ptr<ServerOutput> output) {
  if (result.outcome != Outcome::Ok) {
    // A flag for every server is made when the run starts, so noting one allocates nothing.
    std::lock_guard lock(mutex_);
    mark(result.server);
  }
  inner_.serverEnded(std::move(result), std::move(output));
}

void FailedList::actionEnded(const config::Action& action) {
  inner_.actionEnded(action);
}

// Does nothing before runStarted, when config_ is still null and places_ is empty, so a run that
// never started lists no server.
void FailedList::runEnded(const base::Status& status) {
  // The actions the run never reached leave their servers without a success.
  if (config_ != nullptr) {
    // For example, with a plan of four actions and actionsReached_ at 2, the servers of actions 2
    // and 3 are marked; actions left without servers, or with no server list, add nothing.
    for (size_t i = actionsReached_; i < plan_.actions.size(); ++i) {
      const PlannedAction& planned = plan_.actions[i];
      if (planned.leftWithoutServers || !planned.servers)
        continue;
      std::lock_guard lock(mutex_);
      for (const config::Server* server : *planned.servers)
        mark(server);
    }
  }
  inner_.runEnded(status);
}

// A server whose address is not one of the configuration's is ignored rather than indexed.
void FailedList::mark(const config::Server* server) {
  if (auto found = places_.find(server); found != places_.end())
    failed_[found->second] = true;
}

// Walks the flags by place, which is configuration order, so each name appears once; config_ is
// read only for a set flag, which needs runStarted to have run, and the configuration must still
// be alive.
std::vector<std::string> FailedList::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (size_t i = 0; i < failed_.size(); ++i)
    if (failed_[i])
      names.push_back(config_->Servers[i].Name);
  return names;
}

}  // namespace execution
