// SPDX-License-Identifier: Apache-2.0
#include "execution/failure_stop.hpp"

#include <fmt/format.h>

namespace execution {

namespace {

// Interrupted and not started are the stop's own doing, not a server's failure.
bool failed(Outcome outcome) {
  return outcome == Outcome::Failed || outcome == Outcome::Unreachable ||
         outcome == Outcome::Timeout;
}

}  // namespace

void FailureStop::serverEnded(ServerResult result, std::unique_ptr<ServerOutput> output) {
  if (failed(result.outcome)) {
    ++failedVisits_;
    std::lock_guard lock(mutex_);
    // Counted before the report, so no runner starts another server in between.
    try {
      failed_.insert(result.server);
    } catch (...) {
      stopped_ = true;  // no room to count it: stopping is the safe side
    }
    if (failed_.size() > limit_)
      stopped_ = true;
  }
  inner_.serverEnded(std::move(result), std::move(output));
}

base::Status FailureStop::status() const {
  if (base::Status written = inner_.status(); !written)
    return written;
  if (stopped_)
    return stopError();
  return base::Status::success();
}

base::Error FailureStop::stopError() const {
  std::lock_guard lock(mutex_);
  return base::Error(fmt::format("stopped after {} failed server{} (--max-failures {})",
                                 failed_.size(), failed_.size() == 1 ? "" : "s", flag_));
}

}  // namespace execution
