// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "execution/reporter.hpp"

namespace execution {

/// Passes every event on to the reporter it wraps and counts the servers that did not succeed,
/// over the whole run; once more than `limit` have, its status is the stop, so the runners start
/// no further server, action or batch and report what they did not start as not started.
class FailureStop final : public Reporter {
 public:
  /// `flag` is how the limit was written, for the message.
  FailureStop(Reporter& inner, size_t limit, std::string flag)
      : inner_(inner), limit_(limit), flag_(std::move(flag)) {}

  void runStarted(const config::Config& config, size_t actions) override {
    inner_.runStarted(config, actions);
  }
  void actionStarted(const config::Action& action) override { inner_.actionStarted(action); }
  void actionSkipped(const config::Action& action) override { inner_.actionSkipped(action); }
  void serversChosen(const config::Action& action, std::span<const config::Server* const> servers,
                     bool parallel) override {
    inner_.serversChosen(action, servers, parallel);
  }
  void serverConnecting(const config::Server& server) override { inner_.serverConnecting(server); }
  std::unique_ptr<ServerOutput> output(const config::Server& server) override {
    return inner_.output(server);
  }
  void serverEnded(ServerResult result, std::unique_ptr<ServerOutput> output) override;
  void actionEnded(const config::Action& action) override { inner_.actionEnded(action); }
  void runEnded(const base::Status& status) override { inner_.runEnded(status); }
  /// The inner reporter's failed write first, then the stop once the limit is passed.
  base::Status status() const override;

  /// True once more than the limit of servers failed.
  bool stopped() const { return stopped_; }
  /// The server runs that failed (a server failing in two actions counts twice).
  size_t failedVisits() const { return failedVisits_; }
  /// The stop as the run's error: how many servers failed and the limit passed.
  base::Error stopError() const;

 private:
  Reporter& inner_;
  const size_t limit_;
  const std::string flag_;
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> failedVisits_{0};
  mutable std::mutex mutex_;                          // guards failed_
  std::unordered_set<const config::Server*> failed_;  // each server once
};

}  // namespace execution
