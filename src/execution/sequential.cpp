// SPDX-License-Identifier: Apache-2.0
#include "execution/sequential.hpp"

#include <fmt/format.h>

#include <memory>
#include <span>

#include "base/loop.hpp"
#include "execution/guard.hpp"
#include "execution/indent.hpp"
#include "execution/progress.hpp"
#include "execution/stop.hpp"

namespace execution {
namespace {

// Once the run stops, each server not yet visited gets a line, so the operator can tell where
// the action ran.
void reportNotStarted(base::Output& out, std::span<const config::Server* const> rest) {
  for (const config::Server* server : rest)
    out.write(fmt::format("  ⛔ Not started on {}\n", server->Name));
}

enum class Visit { Succeeded, Failed, Interrupted, NotStarted };

// Connects to `server`, keeping the connection in `open`, runs the action there and prints the
// outcome; each call runs to its end on a loop of this thread's own before the next begins. A call
// that fails after the interrupt was cut off by it, which is no failure of the server.
Visit visit(const config::Action& action, const config::Server& server, int64_t timeout,
            Connector& connector, base::Output& out,
            std::vector<std::unique_ptr<Connection>>& open) {
  out.write(connectingLine(server));
  if (!out.status())
    return Visit::NotStarted;
  auto connection = base::runBlocking(guarded([&] { return connector.connect(server, timeout); }));
  if (!connection && interrupted()) {
    out.write(fmt::format("  ⛔ Interrupted while connecting to {}\n", server.Name));
    return Visit::Interrupted;
  }
  if (!connection) {
    out.write(
        connection.error().pieces(fmt::format("  ❌ Failed to connect to {}: ", server.Name), "\n"));
    return Visit::Failed;
  }
  open.push_back(std::move(connection).value());
  if (stopReason(out))
    return Visit::NotStarted;
  Connection& client = *open.back();
  auto output = base::runBlocking(guarded([&] {
    return action.Command.empty() ? client.executeScript(action.Script)
                                  : client.executeCommand(action.Command);
  }));
  if (!output && interrupted()) {
    out.write(fmt::format("  ⛔ Interrupted while running on {}\n", server.Name));
    return Visit::Interrupted;
  }
  if (!output) {
    out.write(output.error().pieces(
        fmt::format("  ❌ Failed to execute action on {}: ", server.Name), "\n"));
    return Visit::Failed;
  }
  out.write(fmt::format("  ✅ Success on {}\n", server.Name));
  if (!output->empty())
    writeIndented(out, "  📄 Output:\n", *output, "\n");
  return Visit::Succeeded;
}

// Reports what `visit` threw, to be called while it is handled: the visit failed. When even the
// report finds no memory, the failure is only counted.
Visit thrownFailure(const config::Server& server, base::Output& out) noexcept {
  try {
    out.write(internalError().pieces(
        fmt::format("  ❌ Failed to execute action on {}: ", server.Name), "\n"));
  } catch (...) {
  }
  return Visit::Failed;
}

}  // namespace

Tally executeActionSequential(const config::Action& action,
                              const std::vector<const config::Server*>& servers, int64_t timeout,
                              Connector& connector, base::Output& out) {
  Tally tally;
  std::vector<std::unique_ptr<Connection>> open;
  // Keeping a connection must not be what throws once it is open.
  open.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    Visit outcome = Visit::Failed;
    try {
      outcome = stopReason(out) ? Visit::NotStarted
                                : visit(action, *servers[i], timeout, connector, out, open);
    } catch (...) {
      outcome = thrownFailure(*servers[i], out);
    }
    if (outcome == Visit::NotStarted) {
      reportNotStarted(out, std::span(servers).subspan(i));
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
