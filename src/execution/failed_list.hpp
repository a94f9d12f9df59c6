// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "execution/plan.hpp"
#include "execution/reporter.hpp"

namespace execution {

/// Passes every event on to the reporter it wraps and notes which servers did not succeed on
/// every action that targeted them: failed, unreachable, timed out, interrupted, not started,
/// or targeted by an action the run never reached.
class FailedList final : public Reporter {
 public:
  /// Passes the events of a run of `plan` on to `inner`.
  FailedList(Reporter& inner, const Plan& plan) : inner_(inner), plan_(plan) {}

  void runStarted(const config::Config& config, size_t actions) override;
  void actionStarted(const config::Action& action) override;
  void actionSkipped(const config::Action& action) override;
  void serversChosen(const config::Action& action, std::span<const config::Server* const> servers,
                     bool parallel) override;
  void serverConnecting(const config::Server& server) override;
  std::unique_ptr<ServerOutput> output(const config::Server& server) override;
  void serverEnded(ServerResult result, std::unique_ptr<ServerOutput> output) override;
  void actionEnded(const config::Action& action) override;
  void runEnded(const base::Status& status) override;
  base::Status status() const override { return inner_.status(); }

  /// The servers that did not succeed, once the run ended: each once, in file order.
  std::vector<std::string> names() const;

 private:
  Reporter& inner_;
  const Plan& plan_;
  const config::Config* config_ = nullptr;
  size_t actionsReached_ = 0;  // the plan's actions the run started or passed over
  // Flags `server`, one of the configuration's, as failed; the caller holds the lock.
  void mark(const config::Server* server);

  mutable std::mutex mutex_;                                  // guards failed_
  std::unordered_map<const config::Server*, size_t> places_;  // in the configuration
  std::vector<bool> failed_;                                  // by place
};

}  // namespace execution
