// SPDX-License-Identifier: Apache-2.0
#include "execution/parallel.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/memory.hpp"
#include "execution/guard.hpp"
#include "execution/indent.hpp"
#include "execution/progress.hpp"
#include "execution/stop.hpp"
#include "execution/sync.hpp"

namespace execution {
namespace {

// Thousands of workers may run at once and they need little stack of their own.
constexpr size_t kWorkerStackSize = 1 << 20;

// The threads of one parallel action, joined before the owner goes away.
class WorkerThreads {
 public:
  // Room for `count` threads is taken now, so that starting one allocates only its body.
  explicit WorkerThreads(size_t count) { threads_.reserve(count); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { joinAll(); }

  // Starts `body` on a new thread; returns 0 or the error number of the failed start.
  template <class Body>
  int start(Body body) noexcept {
    std::unique_ptr<std::function<void()>> owned;
    try {
      owned = std::make_unique<std::function<void()>>(std::move(body));
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
      return rc;
    pthread_attr_setstacksize(&attr, kWorkerStackSize);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &WorkerThreads::run, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0)
      return rc;
    owned.release();  // the thread owns it now
    threads_.push_back(thread);
    return 0;
  }

  void joinAll() {
    for (pthread_t thread : threads_)
      pthread_join(thread, nullptr);
    threads_.clear();
  }

 private:
  static void* run(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
  }

  std::vector<pthread_t> threads_;
};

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

// The one item a worker hands in.
using Delivery = std::variant<Success, base::Error, Unfinished>;

// What the workers of one action share; only the queues change while they run.
struct Shared {
  const config::Action& action;
  int64_t timeout;
  Connector& connector;
  base::Output& out;
  BoundedQueue<Success> results;
  BoundedQueue<base::Error> errors;
  BoundedQueue<Unfinished> unfinished;
};

// Queues `delivery`; the queues have room for every worker's item, so this allocates nothing.
void deliver(Shared& shared, Delivery delivery) noexcept {
  if (auto* success = std::get_if<Success>(&delivery))
    shared.results.push(std::move(*success));
  else if (auto* error = std::get_if<base::Error>(&delivery))
    shared.errors.push(std::move(*error));
  else
    shared.unfinished.push(std::get<Unfinished>(delivery));
}

// Runs the action on `server`, leaving any connection it opened in `client`. A call that fails
// after the interrupt was cut off by it, which is no failure of the server.
Delivery attempt(Shared& shared, const config::Server& server,
                 std::unique_ptr<Connection>& client) {
  if (stopReason(shared.out))
    return Unfinished{server.Name, Unfinished::NotStarted};
  shared.out.write(connectingLine(server));
  if (!shared.out.status())
    return Unfinished{server.Name, Unfinished::NotStarted};
  auto connection = guarded([&] { return shared.connector.connect(server, shared.timeout); });
  if (!connection && interrupted())
    return Unfinished{server.Name, Unfinished::Connecting};
  if (!connection)
    return base::Error::wrap(fmt::format("failed to connect to {}", server.Name),
                             connection.error());
  client = std::move(connection).value();
  if (stopReason(shared.out))
    return Unfinished{server.Name, Unfinished::NotStarted};
  const config::Action& action = shared.action;
  auto output = guarded([&] {
    return action.Command.empty() ? client->executeScript(action.Script)
                                  : client->executeCommand(action.Command);
  });
  if (!output && interrupted())
    return Unfinished{server.Name, Unfinished::Running};
  std::string failed = fmt::format("failed to execute action on {}", server.Name);
  if (!output)
    return base::Error::wrap(failed, output.error());
  // The results wait for the slowest server, so the texts held until then count against the
  // budget their captures had.
  base::BudgetShare held(&base::outputBudget());
  if (!held.grow(output->size()))
    return base::Error::wrap(failed, base::outputBudgetExceeded(base::outputBudget()));
  // The output is moved, not copied; it is indented only as it is written.
  return Success{server.Name, std::move(*output), std::move(held)};
}

// The failure for what `attempt` threw, to be called while it is handled; `outOfMemory`, made
// in advance, when even the message cannot be made.
base::Error thrownFailure(const config::Server& server, const base::Error& outOfMemory) noexcept {
  try {
    return base::Error::wrap(fmt::format("failed to execute action on {}", server.Name),
                             internalError());
  } catch (...) {
    return outOfMemory;
  }
}

// Delivers exactly one item for `server`, whatever its work throws; any connection it opened
// is closed before it returns.
void work(Shared& shared, const config::Server& server, const base::Error& outOfMemory) noexcept {
  std::unique_ptr<Connection> client;
  Delivery delivery;
  try {
    delivery = attempt(shared, server, client);
  } catch (...) {
    delivery = thrownFailure(server, outOfMemory);
  }
  deliver(shared, std::move(delivery));
  if (client)
    closeQuietly(*client);
}

// "failed to start worker for S: <reason>", or `outOfMemory` when that cannot be made.
base::Error startFailure(const config::Server& server, int rc,
                         const base::Error& outOfMemory) noexcept {
  try {
    return base::Error(fmt::format("failed to start worker for {}: {}", server.Name,
                                   std::generic_category().message(rc)));
  } catch (...) {
    return outOfMemory;
  }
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
                BoundedQueue<base::Error>(servers.size()),
                BoundedQueue<Unfinished>(servers.size())};
  // Made before any worker starts: the failure a worker delivers when it has no memory left
  // to describe its own.
  std::vector<base::Error> outOfMemory;
  outOfMemory.reserve(servers.size());
  for (const config::Server* server : servers)
    outOfMemory.emplace_back(
        fmt::format("failed to execute action on {}: internal error: out of memory", server->Name));
  WaitGroup wg;
  WorkerThreads threads(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    const config::Server& server = *servers[i];
    if (stopReason(out)) {
      shared.unfinished.push(Unfinished{server.Name, Unfinished::NotStarted});
      continue;
    }
    wg.add();
    const base::Error& spare = outOfMemory[i];
    int rc = threads.start([&shared, &wg, &server, &spare] {
      work(shared, server, spare);
      wg.done();
    });
    if (rc != 0) {
      deliver(shared, startFailure(server, rc, spare));
      wg.done();
    }
  }
  // Interrupted workers come back as soon as their connection call does, so the results they
  // gathered are still printed.
  wg.wait();
  threads.joinAll();
  shared.results.close();
  shared.errors.close();
  shared.unfinished.close();

  while (auto success = shared.results.tryPop())
    writeIndented(out, fmt::format("✅ Success on {}\n", success->server), success->output, "\n");
  std::optional<base::Error> first;
  while (auto error = shared.errors.tryPop()) {
    out.write(error->pieces("❌ ", "\n"));
    if (!first)
      first = std::move(*error);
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
