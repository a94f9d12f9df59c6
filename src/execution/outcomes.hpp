// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/command_output.hpp"
#include "base/error.hpp"
#include "execution/connector.hpp"

namespace execution {

/// How the servers of a run failed, counted as they fail, from any loop thread.
struct RunOutcomes {
  std::atomic<size_t> unreachable{0};  // connect, handshake, host key, login, jump host
  std::atomic<size_t> failedCommands{0};
  /// The largest remote exit status among the failures; 255 for a server not reached or a
  /// command that ended without one.
  std::atomic<uint32_t> largestStatus{0};

  void noteStatus(uint32_t status);
};

/// A failed command's end as one remote exit status (128 + N for signal N), if it has one.
using ExitStatusReader = std::function<std::optional<uint32_t>(const base::CommandEnd&)>;

/// A connector that opens its connections through `inner` and counts in `outcomes` how each
/// connect and each command failed; what it hands on is unchanged.
class CountingConnector final : public Connector {
 public:
  CountingConnector(Connector& inner, RunOutcomes& outcomes, ExitStatusReader exitStatus)
      : inner_(inner), outcomes_(outcomes), exitStatus_(std::move(exitStatus)) {}

  base::Task<base::Result<std::unique_ptr<Connection>>> connect(const config::Server& server,
                                                                int64_t timeout) override;
  void endAction() override { inner_.endAction(); }

 private:
  Connector& inner_;
  RunOutcomes& outcomes_;
  ExitStatusReader exitStatus_;
};

}  // namespace execution
