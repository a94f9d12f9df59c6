#include "execution/parallel.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { joinAll(); }

  // Starts `body` on a new thread; returns 0 or the error number of the failed start.
  int start(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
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

// A server whose action succeeded and what the action printed there.
struct Success {
  std::string server;
  std::string output;
};

// A server whose action did not run to its end because the run stopped.
struct Unfinished {
  std::string server;
  enum { NotStarted, Connecting, Running } where;
};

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

// Delivers exactly one item for `server`; any connection it opened is closed before it returns.
// A call that fails after the interrupt was cut off by it, which is no failure of the server.
void work(Shared& shared, const config::Server& server) {
  if (stopReason(shared.out)) {
    shared.unfinished.push(Unfinished{server.Name, Unfinished::NotStarted});
    return;
  }
  shared.out.write(connectingLine(server));
  if (!shared.out.status()) {
    shared.unfinished.push(Unfinished{server.Name, Unfinished::NotStarted});
    return;
  }
  auto connection = shared.connector.connect(server, shared.timeout);
  if (!connection && interrupted()) {
    shared.unfinished.push(Unfinished{server.Name, Unfinished::Connecting});
    return;
  }
  if (!connection) {
    shared.errors.push(
        base::Error::wrap(fmt::format("failed to connect to {}", server.Name), connection.error()));
    return;
  }
  std::unique_ptr<Connection> client = std::move(connection).value();
  if (stopReason(shared.out)) {
    shared.unfinished.push(Unfinished{server.Name, Unfinished::NotStarted});
    client->close();
    return;
  }
  const config::Action& action = shared.action;
  auto output = action.Command.empty() ? client->executeScript(action.Script)
                                       : client->executeCommand(action.Command);
  if (!output && interrupted()) {
    shared.unfinished.push(Unfinished{server.Name, Unfinished::Running});
  } else if (!output) {
    shared.errors.push(base::Error::wrap(fmt::format("failed to execute action on {}", server.Name),
                                         output.error()));
  } else {
    // The output is moved, not copied; it is indented only as it is written.
    shared.results.push(Success{server.Name, std::move(*output)});
  }
  client->close();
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
  WaitGroup wg;
  WorkerThreads threads;
  for (const config::Server* server : servers) {
    if (stopReason(out)) {
      shared.unfinished.push(Unfinished{server->Name, Unfinished::NotStarted});
      continue;
    }
    wg.add();
    int rc = threads.start([&shared, &wg, server] {
      work(shared, *server);
      wg.done();
    });
    if (rc != 0) {
      shared.errors.push(base::Error(fmt::format("failed to start worker for {}: {}", server->Name,
                                                 std::generic_category().message(rc))));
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
