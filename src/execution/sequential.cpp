#include "execution/sequential.hpp"

#include <fmt/format.h>

#include <memory>
#include <span>

#include "execution/indent.hpp"
#include "execution/stop.hpp"

namespace execution {
namespace {

// Once the run stops, each server not yet visited gets a line, so the operator can tell where
// the action ran.
void reportNotStarted(base::Output& out, std::span<const config::Server* const> rest) {
  for (const config::Server* server : rest)
    out.write(fmt::format("  ⛔ Not started on {}\n", server->Name));
}

}  // namespace

Tally executeActionSequential(const config::Action& action,
                              const std::vector<const config::Server*>& servers, int64_t timeout,
                              Connector& connector, base::Output& out) {
  Tally tally;
  std::vector<std::unique_ptr<Connection>> open;
  for (size_t i = 0; i < servers.size(); ++i) {
    const config::Server& server = *servers[i];
    if (stopReason(out)) {
      reportNotStarted(out, std::span(servers).subspan(i));
      break;
    }
    ++tally.visits;
    out.write(fmt::format("  🔗 Connecting to {} ({}@{}:{})...\n", server.Name, server.User,
                          server.Host, server.Port));
    if (!out.status())
      break;
    auto connection = connector.connect(server, timeout);
    if (!connection && interrupted()) {
      out.write(fmt::format("  ⛔ Interrupted while connecting to {}\n", server.Name));
      continue;
    }
    if (!connection) {
      ++tally.failures;
      out.write(connection.error().pieces(fmt::format("  ❌ Failed to connect to {}: ", server.Name),
                                          "\n"));
      continue;
    }
    open.push_back(std::move(connection).value());
    if (stopReason(out)) {
      reportNotStarted(out, std::span(servers).subspan(i));
      break;
    }
    Connection& client = *open.back();
    auto output = action.Command.empty() ? client.executeScript(action.Script)
                                         : client.executeCommand(action.Command);
    if (!output && interrupted()) {
      out.write(fmt::format("  ⛔ Interrupted while running on {}\n", server.Name));
      continue;
    }
    if (!output) {
      ++tally.failures;
      out.write(output.error().pieces(
          fmt::format("  ❌ Failed to execute action on {}: ", server.Name), "\n"));
      continue;
    }
    out.write(fmt::format("  ✅ Success on {}\n", server.Name));
    if (!output->empty())
      writeIndented(out, "  📄 Output:\n", *output, "\n");
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    (*it)->close();
  return tally;
}

}  // namespace execution
