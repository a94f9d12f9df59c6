// SPDX-License-Identifier: Apache-2.0
#include "execution/parallel.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/loop.hpp"
#include "base/memory.hpp"
#include "base/task.hpp"
#include "execution/guard.hpp"
#include "execution/stop.hpp"

namespace execution {
namespace {

// What the workers of one action share.
struct Shared {
  const config::Action& action;
  int64_t timeout;
  Connector& connector;
  Reporter& reporter;
  std::mutex mutex;                  // orders deliveries; guards first
  std::optional<base::Error> first;  // the first failure delivered
};

bool failed(Outcome outcome) {
  return outcome == Outcome::Failed || outcome == Outcome::Unreachable ||
         outcome == Outcome::Timeout;
}

// Hands `result` to the reporter, in the one order that also decides the first failure. The
// text reporter queues it in room taken in advance, so a worker out of memory still delivers.
void deliver(Shared& shared, ServerResult result, std::unique_ptr<ServerOutput> output) noexcept {
  result.ended = WallClock::now();
  std::lock_guard lock(shared.mutex);
  if (failed(result.outcome) && !shared.first)
    shared.first = *result.error;
  try {
    shared.reporter.serverEnded(std::move(result), std::move(output));
  } catch (...) {
    // A report that finds no memory is lost; the first failure still ends the action.
  }
}

// Makes `error` the failure of `result`, holding its size of the run's output budget: the text
// report keeps a parallel action's failures until its slowest server ends, and a command's
// whole standard error may be in one.
void fail(ServerResult& result, Outcome outcome, base::Error error) {
  base::HeldError held = base::holdError(std::move(error), base::outputBudget());
  result.outcome = outcome;
  result.error = std::move(held.error);
  result.held = std::move(held.held);
}

// Runs the action on `server`, leaving any connection it opened in `client` and the sink of its
// output in `output`. A call that fails after the interrupt was cut off by it, which is no
// failure of the server.
base::Task<ServerResult> attempt(Shared& shared, const config::Server& server,
                                 std::unique_ptr<Connection>& client,
                                 std::unique_ptr<ServerOutput>& output) {
  ServerResult result{.server = &server, .started = WallClock::now()};
  if (stopReason(shared.reporter))
    co_return result;
  shared.reporter.serverConnecting(server);
  if (!shared.reporter.status())
    co_return result;
  auto connection =
      co_await guarded([&] { return shared.connector.connect(server, shared.timeout); });
  if (!connection && interrupted()) {
    result.outcome = Outcome::Interrupted;
    co_return result;
  }
  if (!connection) {
    fail(
        result, connectFailure(connection.error()),
        base::Error::wrap(fmt::format("failed to connect to {}", server.Name), connection.error()));
    co_return result;
  }
  client = std::move(connection).value();
  if (stopReason(shared.reporter))
    co_return result;
  result.connected = true;
  output = shared.reporter.output(server);
  const config::Action& action = shared.action;
  base::CommandEnd ran = co_await guarded([&] {
    return action.Command.empty() ? client->executeScript(action.Script, *output)
                                  : client->executeCommand(action.Command, *output);
  });
  if (!ran.status && interrupted()) {
    result.outcome = Outcome::Interrupted;
    co_return result;
  }
  result.exitStatus = ran.exitStatus;
  result.signal = ran.signal;
  if (base::Status finished = output->finish(ran); !finished) {
    fail(result, Outcome::Failed,
         base::Error::wrap(fmt::format("failed to execute action on {}", server.Name),
                           finished.error()));
  } else {
    result.outcome = Outcome::Ok;
  }
  co_return result;
}

// The result for what `attempt` threw, to be called while it is handled; `outOfMemory`, made
// in advance, when even the message cannot be made.
ServerResult thrownFailure(const config::Server& server, const base::Error& outOfMemory) noexcept {
  ServerResult result{.server = &server, .outcome = Outcome::Failed, .connected = true};
  try {
    result.error = base::Error::wrap(fmt::format("failed to execute action on {}", server.Name),
                                     internalError());
  } catch (...) {
    result.error = outOfMemory;
  }
  return result;
}

// Delivers exactly one result for `server`, whatever its work throws; any connection it opened
// is closed after that.
base::Task<void> work(Shared& shared, const config::Server& server,
                      const base::Error& outOfMemory) {
  std::unique_ptr<Connection> client;
  std::unique_ptr<ServerOutput> output;
  ServerResult result;
  try {
    result = co_await attempt(shared, server, client, output);
  } catch (...) {
    result = thrownFailure(server, outOfMemory);
  }
  deliver(shared, std::move(result), std::move(output));
  if (client)
    closeQuietly(*client);
}

// One lane of a bounded action: takes the next server not yet taken, runs it to its end, and
// takes another, until none is left; so `fanout` lanes keep at most `fanout` servers in flight.
base::Task<void> lane(Shared& shared, const std::vector<const config::Server*>& servers,
                      std::atomic<size_t>& next, const std::vector<base::Error>& outOfMemory) {
  for (size_t i = next++; i < servers.size(); i = next++) {
    bool made = true;
    try {
      co_await work(shared, *servers[i], outOfMemory[i]);
    } catch (...) {
      made = false;  // the worker could not even be made
    }
    if (!made)
      deliver(shared, thrownFailure(*servers[i], outOfMemory[i]), nullptr);
  }
}

}  // namespace

base::Status executeActionParallel(const config::Action& action,
                                   const std::vector<const config::Server*>& servers,
                                   int64_t timeout, Connector& connector, Reporter& reporter,
                                   size_t fanout) {
  if (servers.empty())
    return base::Status::success();
  Shared shared{action, timeout, connector, reporter, {}, {}};
  // Made before any worker starts: the failure a worker delivers when it has no memory left
  // to describe its own.
  std::vector<base::Error> outOfMemory;
  outOfMemory.reserve(servers.size());
  for (const config::Server* server : servers)
    outOfMemory.emplace_back(
        fmt::format("failed to execute action on {}: internal error: out of memory", server->Name));
  std::vector<base::Task<void>> workers;
  std::atomic<size_t> next{0};
  if (fanout > 0 && fanout < servers.size()) {
    workers.reserve(fanout);
    for (size_t i = 0; i < fanout; ++i)
      workers.push_back(lane(shared, servers, next, outOfMemory));
  } else {
    // One task per server, all started at once: a task that waits lets the others on its loop
    // run. A task that cannot even be made is its server's failure.
    workers.reserve(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      try {
        workers.push_back(work(shared, *servers[i], outOfMemory[i]));
      } catch (...) {
        deliver(shared, thrownFailure(*servers[i], outOfMemory[i]), nullptr);
      }
    }
  }
  // Interrupted workers come back as soon as their connection call does, so the results they
  // gathered are still reported.
  base::runOnLoops(std::move(workers), base::loopsPerProcess());
  if (auto stop = stopReason(reporter))
    return *stop;
  if (shared.first)
    return *shared.first;
  return base::Status::success();
}

}  // namespace execution
