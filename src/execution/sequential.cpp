#include "execution/sequential.hpp"

#include <fmt/format.h>

#include <memory>

#include "execution/indent.hpp"

namespace execution {

Tally executeActionSequential(const config::Action& action,
                              const std::vector<const config::Server*>& servers, int64_t timeout,
                              Connector& connector, base::Output& out) {
  Tally tally;
  std::vector<std::unique_ptr<Connection>> open;
  for (const config::Server* server : servers) {
    ++tally.visits;
    out.write(fmt::format("  🔗 Connecting to {} ({}@{}:{})...\n", server->Name, server->User,
                          server->Host, server->Port));
    auto connection = connector.connect(*server, timeout);
    if (!connection) {
      ++tally.failures;
      out.write(fmt::format("  ❌ Failed to connect to {}: {}\n", server->Name,
                            connection.error().message()));
      continue;
    }
    open.push_back(std::move(connection).value());
    Connection& client = *open.back();
    auto output = action.Command.empty() ? client.executeScript(action.Script)
                                         : client.executeCommand(action.Command);
    if (!output) {
      ++tally.failures;
      out.write(fmt::format("  ❌ Failed to execute action on {}: {}\n", server->Name,
                            output.error().message()));
      continue;
    }
    out.write(fmt::format("  ✅ Success on {}\n", server->Name));
    if (!output->empty())
      writeIndented(out, "  📄 Output:\n", *output, "\n");
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    (*it)->close();
  return tally;
}

}  // namespace execution
