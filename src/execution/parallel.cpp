// SPDX-License-Identifier: Apache-2.0
#include "execution/parallel.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/loop.hpp"
#include "base/memory.hpp"
#include "base/task.hpp"
#include "execution/guard.hpp"
#include "execution/indent.hpp"
#include "execution/progress.hpp"
#include "execution/stop.hpp"
#include "execution/sync.hpp"

namespace execution {
namespace {

// A server whose action succeeded and what the action printed there; until it is printed, the
// text holds its size of the run's output budget.
struct Success {
  std::string_view server;
  std::string output;
  base::BudgetShare held;
};

// A server whose action did not run to its end because the run stopped.
struct Unfinished {
  std::string_view server;
  enum { NotStarted, Connecting, Running } where;
};

// The one item a worker hands in. A failure's message waits for printing too, so it holds its
// size of the budget as a result does.
using Delivery = std::variant<Success, base::HeldError, Unfinished>;

// What the workers of one action share; only the queues change while they run.
struct Shared {
  const config::Action& action;
  int64_t timeout;
  Connector& connector;
  base::Output& out;
  BoundedQueue<Success> results;
  BoundedQueue<base::HeldError> errors;
  BoundedQueue<Unfinished> unfinished;
};

// Queues `delivery`; the queues have room for every worker's item, so this allocates nothing.
void deliver(Shared& shared, Delivery delivery) noexcept {
  if (auto* success = std::get_if<Success>(&delivery))
    shared.results.push(std::move(*success));
  else if (auto* error = std::get_if<base::HeldError>(&delivery))
    shared.errors.push(std::move(*error));
  else
    shared.unfinished.push(std::get<Unfinished>(delivery));
}

// `error` waiting for printing within the run's output budget: a command's whole standard error
// may be in it.
base::HeldError heldFailure(base::Error error) {
  return base::holdError(std::move(error), base::outputBudget());
}

// Runs the action on `server`, leaving any connection it opened in `client`. A call that fails
// after the interrupt was cut off by it, which is no failure of the server.
base::Task<Delivery> attempt(Shared& shared, const config::Server& server,
                             std::unique_ptr<Connection>& client) {
  if (stopReason(shared.out))
    co_return Unfinished{server.Name, Unfinished::NotStarted};
  shared.out.write(connectingLine(server));
  if (!shared.out.status())
    co_return Unfinished{server.Name, Unfinished::NotStarted};
  auto connection =
      co_await guarded([&] { return shared.connector.connect(server, shared.timeout); });
  if (!connection && interrupted())
    co_return Unfinished{server.Name, Unfinished::Connecting};
  if (!connection)
    co_return heldFailure(
        base::Error::wrap(fmt::format("failed to connect to {}", server.Name), connection.error()));
  client = std::move(connection).value();
  if (stopReason(shared.out))
    co_return Unfinished{server.Name, Unfinished::NotStarted};
  const config::Action& action = shared.action;
  auto output = co_await guarded([&] {
    return action.Command.empty() ? client->executeScript(action.Script)
                                  : client->executeCommand(action.Command);
  });
  if (!output && interrupted())
    co_return Unfinished{server.Name, Unfinished::Running};
  std::string failed = fmt::format("failed to execute action on {}", server.Name);
  if (!output)
    co_return heldFailure(base::Error::wrap(failed, output.error()));
  // The results wait for the slowest server, so the texts held until then count against the
  // budget their captures had.
  base::BudgetShare held(&base::outputBudget());
  if (!held.grow(output->size()))
    co_return base::HeldError{
        base::Error::wrap(failed, base::outputBudgetExceeded(base::outputBudget())), {}};
  // The output is moved, not copied; it is indented only as it is written.
  co_return Success{server.Name, std::move(*output), std::move(held)};
}

// The failure for what `attempt` threw, to be called while it is handled; `outOfMemory`, made
// in advance, when even the message cannot be made.
base::HeldError thrownFailure(const config::Server& server,
                              const base::Error& outOfMemory) noexcept {
  try {
    return {base::Error::wrap(fmt::format("failed to execute action on {}", server.Name),
                              internalError()),
            {}};
  } catch (...) {
    return {outOfMemory, {}};
  }
}

// Delivers exactly one item for `server`, whatever its work throws; any connection it opened
// is closed before it ends.
base::Task<void> work(Shared& shared, const config::Server& server,
                      const base::Error& outOfMemory) {
  std::unique_ptr<Connection> client;
  Delivery delivery;
  try {
    delivery = co_await attempt(shared, server, client);
  } catch (...) {
    delivery = thrownFailure(server, outOfMemory);
  }
  deliver(shared, std::move(delivery));
  if (client)
    closeQuietly(*client);
}

std::string unfinishedLine(const Unfinished& u) {
  switch (u.where) {
    case Unfinished::Connecting:
      return fmt::format("⛔ Interrupted while connecting to {}\n", u.server);
    case Unfinished::Running:
      return fmt::format("⛔ Interrupted while running on {}\n", u.server);
    case Unfinished::NotStarted:
      break;
  }
  return fmt::format("⛔ Not started on {}\n", u.server);
}

}  // namespace

base::Status executeActionParallel(const config::Action& action,
                                   const std::vector<const config::Server*>& servers,
                                   int64_t timeout, Connector& connector, base::Output& out) {
  if (servers.empty())
    return base::Status::success();
  // Every worker delivers exactly one item, so no queue can fill up and no worker waits.
  Shared shared{action,
                timeout,
                connector,
                out,
                BoundedQueue<Success>(servers.size()),
                BoundedQueue<base::HeldError>(servers.size()),
                BoundedQueue<Unfinished>(servers.size())};
  // Made before any worker starts: the failure a worker delivers when it has no memory left
  // to describe its own.
  std::vector<base::Error> outOfMemory;
  outOfMemory.reserve(servers.size());
  for (const config::Server* server : servers)
    outOfMemory.emplace_back(
        fmt::format("failed to execute action on {}: internal error: out of memory", server->Name));
  // One task per server, all started at once: a task that waits lets the others on its loop
  // run. A task that cannot even be made is its server's failure.
  std::vector<base::Task<void>> workers;
  workers.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    try {
      workers.push_back(work(shared, *servers[i], outOfMemory[i]));
    } catch (...) {
      deliver(shared, thrownFailure(*servers[i], outOfMemory[i]));
    }
  }
  // Interrupted workers come back as soon as their connection call does, so the results they
  // gathered are still printed.
  base::runOnLoops(std::move(workers), base::loopsPerProcess());
  shared.results.close();
  shared.errors.close();
  shared.unfinished.close();

  while (auto success = shared.results.tryPop())
    writeIndented(out, fmt::format("✅ Success on {}\n", success->server), success->output, "\n");
  std::optional<base::Error> first;
  while (auto failure = shared.errors.tryPop()) {
    out.write(failure->error.pieces("❌ ", "\n"));
    if (!first)
      first = std::move(failure->error);
  }
  while (auto u = shared.unfinished.tryPop())
    out.write(unfinishedLine(*u));
  if (auto stop = stopReason(out))
    return *stop;
  if (first)
    return *first;
  return base::Status::success();
}

}  // namespace execution
