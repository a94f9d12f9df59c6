// SPDX-License-Identifier: Apache-2.0
#include "execution/outcomes.hpp"

#include <utility>

namespace execution {
namespace {

// The status noted when there is no remote exit status: a connect failure, or a failed command
// whose end gives none.
constexpr uint32_t kNoStatus = 255;

class CountingConnection final : public Connection {
 public:
  CountingConnection(std::unique_ptr<Connection> inner, RunOutcomes& outcomes,
                     const ExitStatusReader& exitStatus)
      : inner_(std::move(inner)), outcomes_(outcomes), exitStatus_(exitStatus) {}

  // The end is returned unchanged; it is only counted on the way through.
  base::Task<base::CommandEnd> executeCommand(std::string command,
                                              base::OutputSink& sink) override {
    co_return count(co_await inner_->executeCommand(std::move(command), sink));
  }
  base::Task<base::CommandEnd> executeScript(std::string scriptPath,
                                             base::OutputSink& sink) override {
    co_return count(co_await inner_->executeScript(std::move(scriptPath), sink));
  }
  void close() override { inner_->close(); }

 private:
  // Successful ends are not counted. A failure whose end gives no exit status counts as 255.
  base::CommandEnd count(base::CommandEnd end) {
    if (!end.status) {
      ++outcomes_.failedCommands;
      outcomes_.noteStatus(exitStatus_(end).value_or(kNoStatus));
    }
    return end;
  }

  std::unique_ptr<Connection> inner_;
  RunOutcomes& outcomes_;
  // A reference to the connector's reader, so the CountingConnector must outlive every connection
  // it made.
  const ExitStatusReader& exitStatus_;
};

}  // namespace

void RunOutcomes::noteStatus(uint32_t status) {
  // compare_exchange_weak reloads seen on failure, and the loop stops once status is no larger.
  // For example, 3 and 7 noted at once leave 7 in either order.
  uint32_t seen = largestStatus.load();
  while (status > seen && !largestStatus.compare_exchange_weak(seen, status)) {
  }
}

base::Task<base::Result<std::unique_ptr<Connection>>> CountingConnector::connect(
    const config::Server& server, int64_t timeout) {
  auto connection = co_await inner_.connect(server, timeout);
  // A failed connect counts as unreachable with status 255, and no connection is wrapped.
  if (!connection) {
    ++outcomes_.unreachable;
    outcomes_.noteStatus(kNoStatus);
    co_return connection.error();
  }
  // Successful connections are wrapped so their commands are counted too.
  co_return std::unique_ptr<Connection>(
      std::make_unique<CountingConnection>(std::move(connection).value(), outcomes_, exitStatus_));
}

}  // namespace execution
