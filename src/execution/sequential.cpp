// SPDX-License-Identifier: Apache-2.0
#include "execution/sequential.hpp"

#include <fmt/format.h>

#include <memory>
#include <span>

#include "base/loop.hpp"
#include "execution/guard.hpp"
#include "execution/stop.hpp"

namespace execution {
namespace {

// Once the run stops, each server not yet visited is reported, so the operator can tell where
// the action ran.
void reportNotStarted(Reporter& reporter, std::span<const config::Server* const> rest) {
  for (const config::Server* server : rest)
    reporter.serverEnded(ServerResult{.server = server}, nullptr);
}

enum class Visit { Succeeded, Failed, Interrupted, NotStarted };

// Hands the end of `result`'s visit to the reporter.
Visit end(Reporter& reporter, ServerResult& result, std::unique_ptr<ServerOutput> output = {}) {
  result.ended = WallClock::now();
  Outcome outcome = result.outcome;
  reporter.serverEnded(std::move(result), std::move(output));
  if (outcome == Outcome::Ok)
    return Visit::Succeeded;
  return outcome == Outcome::Interrupted ? Visit::Interrupted : Visit::Failed;
}

// Connects to `server`, keeping the connection in `open`, runs the action there and reports the
// outcome; each call runs to its end on a loop of this thread's own before the next begins. A call
// that fails after the interrupt was cut off by it, which is no failure of the server.
Visit visit(const config::Action& action, const config::Server& server, int64_t timeout,
            Connector& connector, Reporter& reporter,
            std::vector<std::unique_ptr<Connection>>& open) {
  ServerResult result{.server = &server, .started = WallClock::now()};
  reporter.serverConnecting(server);
  if (!reporter.status())
    return Visit::NotStarted;
  auto connection = base::runBlocking(guarded([&] { return connector.connect(server, timeout); }));
  if (!connection && interrupted()) {
    result.outcome = Outcome::Interrupted;
    return end(reporter, result);
  }
  if (!connection) {
    result.outcome = connectFailure(connection.error());
    result.error =
        base::Error::wrap(fmt::format("failed to connect to {}", server.Name), connection.error());
    return end(reporter, result);
  }
  open.push_back(std::move(connection).value());
  if (stopReason(reporter))
    return Visit::NotStarted;
  Connection& client = *open.back();
  result.connected = true;
  std::unique_ptr<ServerOutput> output = reporter.output(server);
  base::CommandEnd ran = base::runBlocking(guarded([&] {
    return action.Command.empty() ? client.executeScript(action.Script, *output)
                                  : client.executeCommand(action.Command, *output);
  }));
  if (!ran.status && interrupted()) {
    result.outcome = Outcome::Interrupted;
    return end(reporter, result, std::move(output));
  }
  result.exitStatus = ran.exitStatus;
  result.signal = ran.signal;
  if (base::Status finished = output->finish(ran); !finished) {
    result.outcome = Outcome::Failed;
    result.error = base::Error::wrap(fmt::format("failed to execute action on {}", server.Name),
                                     finished.error());
  } else {
    result.outcome = Outcome::Ok;
  }
  return end(reporter, result, std::move(output));
}

// Reports what `visit` threw, to be called while it is handled: the visit failed. When even the
// report finds no memory, the failure is only counted.
Visit thrownFailure(const config::Server& server, Reporter& reporter) noexcept {
  try {
    ServerResult result{.server = &server, .outcome = Outcome::Failed, .connected = true};
    result.error = base::Error::wrap(fmt::format("failed to execute action on {}", server.Name),
                                     internalError());
    end(reporter, result);
  } catch (...) {
  }
  return Visit::Failed;
}

}  // namespace

Tally executeActionSequential(const config::Action& action,
                              const std::vector<const config::Server*>& servers, int64_t timeout,
                              Connector& connector, Reporter& reporter) {
  Tally tally;
  std::vector<std::unique_ptr<Connection>> open;
  // Keeping a connection must not be what throws once it is open.
  open.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    Visit outcome = Visit::Failed;
    try {
      outcome = stopReason(reporter)
                    ? Visit::NotStarted
                    : visit(action, *servers[i], timeout, connector, reporter, open);
    } catch (...) {
      outcome = thrownFailure(*servers[i], reporter);
    }
    if (outcome == Visit::NotStarted) {
      reportNotStarted(reporter, std::span(servers).subspan(i));
      break;
    }
    ++tally.visits;
    if (outcome == Visit::Failed)
      ++tally.failures;
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    closeQuietly(**it);
  return tally;
}

}  // namespace execution
