// SPDX-License-Identifier: Apache-2.0
#include "execution/execute.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/interrupt.hpp"
#include "base/loop.hpp"
#include "base/memory.hpp"
#include "execution/failing_allocation.hpp"
#include "execution/guard.hpp"

namespace execution {
namespace {

// What one scripted server does when the runners visit it.
struct Script {
  std::optional<std::string> connectError;  // connecting fails with this message
  std::optional<std::string> runError;      // else the command fails with this message
  std::string output;                       // else the command prints this
  int turn = -1;  // parallel only: this worker finishes in this place among the gated ones
  int gate = 0;   // parallel only: the command returns once this many commands have begun
  // Ctrl-C stand-ins: connecting or running first sends this signal to the run, as the
  // operator would while the call is in flight ...
  int signalOnConnect = 0;
  int signalOnRun = 0;
  // ... and a hanging call comes back, failed, only once the run is interrupted, as a network
  // wait that polls the interrupt does.
  bool hangsConnecting = false;
  bool hangs = false;
  int hangingFirst = 0;  // the signal waits until this many other calls hang
  // A library fault: connecting, else running, throws what this throws.
  std::function<void()> throwsConnecting;
  std::function<void()> throwsRunning;
};

Script succeeds(std::string output = "", int turn = -1) {
  Script s;
  s.output = std::move(output);
  s.turn = turn;
  return s;
}
Script connectFails(std::string message, int turn = -1) {
  Script s;
  s.connectError = std::move(message);
  s.turn = turn;
  return s;
}
Script runFails(std::string message, int turn = -1) {
  Script s;
  s.runError = std::move(message);
  s.turn = turn;
  return s;
}

// A scripted connector that logs every call. Workers with a turn hand in their result in turn
// order: a command returns only when its turn has come, and closing passes the turn on (a
// parallel worker closes after delivering). A failing connect with a turn takes the last one.
// Every wait suspends the calling task, so that the other tasks on its loop go on meanwhile.
class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(std::map<std::string, Script> scripts) : scripts_(std::move(scripts)) {}

  base::Task<base::Result<std::unique_ptr<Connection>>> connect(const config::Server& server,
                                                                int64_t timeout) override {
    const Script& script = scripts_[server.Name];
    log(fmt::format("connect {} t={}", server.Name, timeout));
    // Each co_await is a statement of its own: GCC 12 miscompiles a co_await in a condition.
    bool interrupted = co_await interrupts(script, script.signalOnConnect, script.hangsConnecting);
    if (interrupted)
      co_return base::Error("ssh: interrupted");
    if (script.throwsConnecting)
      script.throwsConnecting();
    if (script.connectError) {
      co_await awaitTurn(script.turn);
      co_return base::Error(*script.connectError);
    }
    co_return std::unique_ptr<Connection>(new FakeConnection(*this, server.Name, script));
  }

  void endAction() override {
    std::lock_guard lock(mutex_);
    actionEnds_.push_back(events_.size());
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // How many events each endAction call came after.
  std::vector<size_t> actionEnds() const {
    std::lock_guard lock(mutex_);
    return actionEnds_;
  }
  // The threads that connections were made, used and closed on.
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  class FakeConnection final : public Connection {
   public:
    FakeConnection(FakeConnector& owner, std::string name, const Script& script)
        : owner_(owner), name_(std::move(name)), script_(script) {}
    base::Task<base::CommandEnd> executeCommand(std::string command,
                                                base::OutputSink& sink) override {
      return run(fmt::format("command {} {}", name_, command), sink);
    }
    base::Task<base::CommandEnd> executeScript(std::string path, base::OutputSink& sink) override {
      return run(fmt::format("script {} {}", name_, path), sink);
    }
    void close() override {
      failAllocationsOnThisThread = false;  // the shortage is over by then
      owner_.log("close " + name_);
      if (script_.turn >= 0)
        owner_.passTurn();
    }

   private:
    base::Task<base::CommandEnd> run(std::string event, base::OutputSink& sink) {
      owner_.log(std::move(event));
      if (script_.gate > 0) {
        bool passed = co_await owner_.passGate(script_.gate);
        if (!passed)
          co_return base::Error("the other commands never began");
      }
      co_await owner_.awaitTurn(script_.turn);
      bool interrupted = co_await owner_.interrupts(script_, script_.signalOnRun, script_.hangs);
      if (interrupted)
        co_return base::Error("ssh: interrupted");
      // What it throws is thrown before the task next suspends, so that a flag it sets on
      // this thread is still set when the runner handles it and closes the connection.
      if (script_.throwsRunning)
        script_.throwsRunning();
      if (script_.runError)
        co_return base::Error(*script_.runError);
      sink.take(base::Stream::Stdout, script_.output);
      co_return base::CommandEnd();
    }
    FakeConnector& owner_;
    std::string name_;
    const Script& script_;
  };

  // Suspends the calling task until `done()` holds; false if it does not within 10 s of the
  // connector's making, so that a runner that never lets it hold fails the test instead of
  // hanging it, however many tasks wait. Once the run is interrupted a task can no longer
  // suspend, so it stops waiting then too.
  template <class Done>
  base::Task<bool> waitUntil(Done done) {
    while (!holds(done)) {
      if (std::chrono::steady_clock::now() >= giveUp_)
        co_return false;
      base::Wake woke = co_await base::sleepFor(1);
      if (woke == base::Wake::kInterrupted)
        co_return holds(done);
    }
    co_return true;
  }
  template <class Done>
  bool holds(Done& done) const {
    std::lock_guard lock(mutex_);
    return done();
  }

  // Sends the script's signal to the run if it has one, once `script.hangingFirst` other calls
  // hang; a hanging call then waits for the interrupt, at most 10 s.
  base::Task<bool> interrupts(const Script& script, int signal, bool hangs) {
    if (signal != 0) {
      co_await waitUntil([&] { return hanging_ >= script.hangingFirst; });
      base::requestInterrupt(signal);
    }
    if (!hangs)
      co_return false;
    {
      std::lock_guard lock(mutex_);
      ++hanging_;
    }
    co_await base::waitFor(base::kNoSocket, base::Ready::kToRead, 10000);
    co_return true;
  }

  void log(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    threads_.insert(std::this_thread::get_id());
  }
  // A runner that does not run its workers at once would wait here for ever; the wait gives
  // up after a while so that the test fails on the order instead.
  base::Task<void> awaitTurn(int turn) {
    if (turn >= 0)
      co_await waitUntil([&] { return turn_ == turn; });
  }
  void passTurn() {
    std::lock_guard lock(mutex_);
    ++turn_;
  }
  // Counts a command as begun, then waits until `count` have; false if they never do.
  base::Task<bool> passGate(int count) {
    {
      std::lock_guard lock(mutex_);
      ++begun_;
    }
    bool passed = co_await waitUntil([&] { return begun_ >= count; });
    co_return passed;
  }

  std::map<std::string, Script> scripts_;
  const std::chrono::steady_clock::time_point giveUp_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  mutable std::mutex mutex_;
  int turn_ = 0;
  int hanging_ = 0;  // calls waiting for the interrupt
  int begun_ = 0;    // commands begun that wait at a gate
  std::vector<std::string> events_;
  std::set<std::thread::id> threads_;
  std::vector<size_t> actionEnds_;
};

config::Server server(std::string name, std::string host, int64_t port = 22,
                      std::vector<std::pair<std::string, std::string>> tags = {}) {
  config::Server s;
  s.Name = std::move(name);
  s.Host = std::move(host);
  s.Port = port;
  s.User = "ops";
  s.Password = "secret";
  s.Tags = std::move(tags);
  return s;
}

config::Action action(std::string name, std::vector<std::string> servers, bool parallel = false) {
  config::Action a;
  a.Name = std::move(name);
  a.Command = "run-" + a.Name;
  a.Servers = std::move(servers);
  a.Parallel = parallel;
  return a;
}

// The connecting lines of parallel workers come in any order; sort each run of them.
std::string sortConnectingLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  auto connecting = [](const std::string& l) { return l.rfind("  🔗 ", 0) == 0; };
  for (auto it = lines.begin(); it != lines.end();) {
    auto end = std::find_if_not(it, lines.end(), connecting);
    std::sort(it, end);
    it = end == it ? end + 1 : end;
  }
  std::string out;
  for (const auto& line : lines)
    out += line + "\n";
  return out;
}

struct Outcome {
  base::Status status;
  std::string output;
  std::vector<std::string> events;
  std::vector<size_t> actionEnds;
  std::set<std::thread::id> threads;  // where connections were made, used and closed
};

// Collects what is written until its `limit`-th write, which fails as a closed pipe does; from
// then on it drops every write and reports the failure as its status.
class BreakingOutput final : public base::Output {
 public:
  explicit BreakingOutput(size_t limit) : limit_(limit) {}
  using Output::write;
  void write(std::string_view text) override {
    if (count())
      text_.write(text);
  }
  void write(std::span<const std::string_view> pieces) override {
    if (count())
      text_.write(pieces);
  }
  void writeBatches(const std::function<std::span<const std::string_view>()>& next) override {
    if (count())
      text_.writeBatches(next);
  }
  base::Status status() const override {
    std::lock_guard lock(mutex_);
    if (writes_ < limit_)
      return base::Status::success();
    return base::Error("failed to write to standard output: broken pipe");
  }
  std::string text() const { return text_.text(); }

 private:
  bool count() {
    std::lock_guard lock(mutex_);
    return ++writes_ < limit_;
  }
  mutable std::mutex mutex_;
  size_t writes_ = 0;
  size_t limit_;
  base::StringOutput text_;
};

Outcome run(const config::Config& config, std::map<std::string, Script> scripts,
            RunOptions options = {}, size_t breakAtWrite = SIZE_MAX) {
  FakeConnector connector(std::move(scripts));
  BreakingOutput out(breakAtWrite);
  base::Status status = executeConfig(config, options, connector, out);
  return {status, out.text(), connector.events(), connector.actionEnds(), connector.threads()};
}

// Runs `scenario` in a child process, since an interrupt cannot be taken back; the child
// reports a mismatch on its standard error and fails.
void inChild(const std::function<std::string()>& scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base::installInterruptHandlers();
        std::string mismatch = scenario();
        std::fputs(mismatch.c_str(), stderr);
        std::_Exit(mismatch.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

template <class T>
std::string expectEqual(const char* what, const T& got, const T& want) {
  if (got == want)
    return "";
  std::ostringstream text;
  text << what << ":\n  got:  " << testing::PrintToString(got)
       << "\n  want: " << testing::PrintToString(want) << "\n";
  return text.str();
}

std::string errorOf(const Outcome& r) {
  return r.status.ok() ? "(success)" : r.status.error().message();
}

const config::Config kTwoWebServers = {
    {server("web1", "192.0.2.11"), server("web2", "192.0.2.12", 2222)}, {}};

// The sequential report: one block per server, failures printed on the spot; a failed visit
// turns the run into a failure after the last action instead of the end line.
TEST(ExecuteConfig, SequentialReport) {
  config::Config config = kTwoWebServers;
  config::Action uptime = action("uptime", {});
  uptime.Description = "Show load";
  config.Actions = {uptime};
  Outcome r = run(config, {{"web1", succeeds("first line of output\nsecond line of output\n")},
                           {"web2", connectFails("failed to connect to ops@192.0.2.12:2222: "
                                                 "dial tcp: connection refused")}});
  EXPECT_EQ(r.output,
            "🚀 Starting execution of 1 actions...\n"
            "\n⚡ Executing action: uptime\n"
            "📝 Description: Show load\n"
            "🌐 Target servers: 2\n"
            "  🔗 Connecting to web1 (ops@192.0.2.11:22)...\n"
            "  ✅ Success on web1\n"
            "  📄 Output:\n"
            "    first line of output\n"
            "    second line of output\n"
            "\n"
            "  🔗 Connecting to web2 (ops@192.0.2.12:2222)...\n"
            "  ❌ Failed to connect to web2: failed to connect to ops@192.0.2.12:2222: dial tcp: "
            "connection refused\n");
  EXPECT_EQ(errorOf(r), "1 of 2 server runs failed");
}

// A run in which every visit succeeds ends with the end line; failed commands are printed with
// their message, empty output prints no block, a script runs by its path.
TEST(ExecuteConfig, SequentialOutcomes) {
  config::Config config = kTwoWebServers;
  config::Action deploy = action("deploy", {"web2", "web1"});
  deploy.Command.clear();
  deploy.Script = "scripts/deploy.sh";
  config.Actions = {deploy};
  Outcome ok = run(config, {{"web1", succeeds("done")}, {"web2", {}}}, RunOptions{false, 5});
  EXPECT_EQ(ok.output,
            "🚀 Starting execution of 1 actions...\n"
            "\n⚡ Executing action: deploy\n"
            "🌐 Target servers: 2\n"
            "  🔗 Connecting to web2 (ops@192.0.2.12:2222)...\n"
            "  ✅ Success on web2\n"
            "  🔗 Connecting to web1 (ops@192.0.2.11:22)...\n"
            "  ✅ Success on web1\n"
            "  📄 Output:\n"
            "    done\n"
            "\n"
            "\n✅ All actions completed successfully!\n");
  EXPECT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.events, (std::vector<std::string>{
                           "connect web2 t=5", "script web2 scripts/deploy.sh", "connect web1 t=5",
                           "script web1 scripts/deploy.sh", "close web1", "close web2"}));

  Outcome failed =
      run(config, {{"web1", {}}, {"web2", runFails("command execution failed: boom")}});
  EXPECT_NE(failed.output.find("  ❌ Failed to execute action on web2: command execution failed: "
                               "boom\n  🔗 Connecting to web1"),
            std::string::npos)
      << failed.output;
  EXPECT_EQ(errorOf(failed), "1 of 2 server runs failed");
}

// Sequential connections stay open until the last server and close most recent first; a server
// listed twice is visited twice; a failed connect has nothing to close.
TEST(ExecuteConfig, SequentialConnectionLifetime) {
  config::Config config = {{server("a", "h1"), server("b", "h2"), server("c", "h3")},
                           {action("x", {"a", "b", "c", "a"})}};
  Outcome r = run(config, {{"a", {}}, {"b", connectFails("down")}, {"c", {}}});
  EXPECT_EQ(r.events,
            (std::vector<std::string>{"connect a t=30", "command a run-x", "connect b t=30",
                                      "connect c t=30", "command c run-x", "connect a t=30",
                                      "command a run-x", "close a", "close c", "close a"}));
  EXPECT_EQ(errorOf(r), "1 of 4 server runs failed");
}

// Failed visits are counted over every action that ran, parallel visits included.
TEST(ExecuteConfig, CountsFailedVisitsOverTheRun) {
  config::Config config = {{server("a", "h1"), server("b", "h2"), server("c", "h3")},
                           {action("one", {"a", "b"}), action("two", {"a", "c"}, true),
                            action("three", {"b"}), action("four", {"a"})}};
  Outcome r = run(config, {{"a", {}}, {"b", connectFails("down")}, {"c", {}}});
  EXPECT_EQ(errorOf(r), "2 of 6 server runs failed") << r.output;
  EXPECT_EQ(r.output.find("All actions completed"), std::string::npos);
  EXPECT_NE(r.output.find("⚡ Executing action: four"), std::string::npos);
}

// The parallel report: connecting lines first, then results in delivery order without
// indentation, then every failure; the first failure delivered ends the run.
TEST(ExecuteConfig, ParallelReport) {
  config::Config config = {
      {server("web1", "192.0.2.11"), server("web2", "192.0.2.12"), server("db1", "192.0.2.21")},
      {action("deploy", {}, true), action("later", {})}};
  Outcome r = run(config, {{"web1", succeeds("one line of output\n", 1)},
                           {"web2", succeeds("", 0)},
                           {"db1", connectFails("failed to connect to ops@192.0.2.21:22: dial "
                                                "tcp: i/o timeout",
                                                2)}});
  EXPECT_EQ(sortConnectingLines(r.output),
            "🚀 Starting execution of 2 actions...\n"
            "\n"
            "⚡ Executing action: deploy\n"
            "🌐 Target servers: 3\n"
            "  🔗 Connecting to db1 (ops@192.0.2.21:22)...\n"
            "  🔗 Connecting to web1 (ops@192.0.2.11:22)...\n"
            "  🔗 Connecting to web2 (ops@192.0.2.12:22)...\n"
            "✅ Success on web2\n"
            "\n"
            "✅ Success on web1\n"
            "    one line of output\n"
            "\n"
            "❌ failed to connect to db1: failed to connect to ops@192.0.2.21:22: dial tcp: i/o "
            "timeout\n");
  EXPECT_EQ(errorOf(r),
            "failed to execute action deploy: failed to connect to db1: failed to connect to "
            "ops@192.0.2.21:22: dial tcp: i/o timeout");
}

// Every failure is shown in delivery order, the first delivered is the action's error, and
// every worker has closed its connection when the runner returns.
TEST(ExecuteConfig, ParallelFailuresInDeliveryOrder) {
  config::Config config = {
      {server("a", "h1"), server("b", "h2"), server("c", "h3"), server("d", "h4")},
      {action("x", {}, true)}};
  Outcome r = run(config, {{"a", runFails("exit 1", 2)},
                           {"b", succeeds("b out", 3)},
                           {"c", runFails("exit 2", 0)},
                           {"d", succeeds("d out", 1)}});
  std::string tail = r.output.substr(r.output.find("✅"));
  EXPECT_EQ(tail,
            "✅ Success on d\n    d out\n\n"
            "✅ Success on b\n    b out\n\n"
            "❌ failed to execute action on c: exit 2\n"
            "❌ failed to execute action on a: exit 1\n");
  EXPECT_EQ(errorOf(r), "failed to execute action x: failed to execute action on c: exit 2");
  auto events = r.events;
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.rfind("close ", 0) == 0; }),
            4);
}

// A server listed twice gets two workers and two connections.
TEST(ExecuteConfig, ParallelServerListedTwice) {
  config::Config config = {{server("a", "h1")}, {action("x", {"a", "a"}, true)}};
  Outcome r = run(config, {{"a", succeeds("hi\n")}});
  EXPECT_EQ(sortConnectingLines(r.output),
            "🚀 Starting execution of 1 actions...\n\n⚡ Executing action: x\n"
            "🌐 Target servers: 2\n"
            "  🔗 Connecting to a (ops@h1:22)...\n  🔗 Connecting to a (ops@h1:22)...\n"
            "✅ Success on a\n    hi\n\n✅ Success on a\n    hi\n\n"
            "\n✅ All actions completed successfully!\n");
  std::vector<std::string> events = r.events;
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events,
            (std::vector<std::string>{"close a", "close a", "command a run-x", "command a run-x",
                                      "connect a t=30", "connect a t=30"}));
}

// A server behind a jump host names it on its connecting line in both runners. What an
// action's connections share ends once its runner has returned and every connection is
// closed, also when the action ends the run.
TEST(ExecuteConfig, JumpHostsOnTheConnectingLineAndActionEnds) {
  config::Config config = {
      {server("b1", "192.0.2.1"), server("web1", "10.0.0.5"), server("web2", "10.0.0.6", 2222)},
      {action("seq", {"web1", "b1"}), action("par", {"web2", "b1"}, true),
       action("never", {"b1"})}};
  config.Servers[1].Jump = "b1";
  config.Servers[2].Jump = "b1";
  Outcome r = run(config, {{"b1", {}}, {"web1", {}}, {"web2", connectFails("refused")}});
  EXPECT_EQ(sortConnectingLines(r.output),
            "🚀 Starting execution of 3 actions...\n"
            "\n⚡ Executing action: seq\n🌐 Target servers: 2\n"
            "  🔗 Connecting to web1 (ops@10.0.0.5:22 via b1)...\n  ✅ Success on web1\n"
            "  🔗 Connecting to b1 (ops@192.0.2.1:22)...\n  ✅ Success on b1\n"
            "\n⚡ Executing action: par\n🌐 Target servers: 2\n"
            "  🔗 Connecting to b1 (ops@192.0.2.1:22)...\n"
            "  🔗 Connecting to web2 (ops@10.0.0.6:2222 via b1)...\n"
            "✅ Success on b1\n\n"
            "❌ failed to connect to web2: refused\n");
  EXPECT_EQ(r.events.size(), 10u);
  EXPECT_EQ(r.actionEnds, (std::vector<size_t>{6, 10}));
}

// --parallel turns every action parallel; `parallel = true` only its own action; nothing turns
// a parallel action sequential. The result line tells the runners apart.
TEST(ExecuteConfig, ChoosesTheRunner) {
  struct Case {
    bool flag, first, second;
    const char* firstLine;
    const char* secondLine;
  } cases[] = {
      {false, false, false, "  ✅ Success on a\n", "  ✅ Success on a\n"},
      {false, true, false, "✅ Success on a\n", "  ✅ Success on a\n"},
      {true, false, false, "✅ Success on a\n", "✅ Success on a\n"},
      {false, false, true, "  ✅ Success on a\n", "✅ Success on a\n"},
  };
  for (const auto& c : cases) {
    config::Config config = {{server("a", "h1")},
                             {action("one", {}, c.first), action("two", {}, c.second)}};
    Outcome r = run(config, {{"a", {}}}, RunOptions{c.flag, 30});
    std::string expected =
        std::string("🌐 Target servers: 1\n  🔗 Connecting to a (ops@h1:22)...\n") + c.firstLine;
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
    expected = std::string(
                   "⚡ Executing action: two\n🌐 Target servers: 1\n  🔗 Connecting to a "
                   "(ops@h1:22)...\n") +
               c.secondLine;
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
    EXPECT_TRUE(r.status.ok()) << errorOf(r);
  }
}

// Actions with no server, in either runner, report 0 targets and count as succeeded; a run
// without actions prints the start and end lines.
TEST(ExecuteConfig, EmptySelections) {
  config::Config config = {{server("a", "h1", 22, {{"db", "yes"}})},
                           {action("seq", {}), action("par", {}, true)}};
  for (auto& a : config.Actions)
    a.Tags = {"web"};
  Outcome r = run(config, {});
  EXPECT_EQ(r.output,
            "🚀 Starting execution of 2 actions...\n"
            "\n⚡ Executing action: seq\n🌐 Target servers: 0\n"
            "\n⚡ Executing action: par\n🌐 Target servers: 0\n"
            "\n✅ All actions completed successfully!\n");
  EXPECT_TRUE(r.status.ok());
  EXPECT_TRUE(r.events.empty());

  Outcome none = run({{server("a", "h1")}, {}}, {});
  EXPECT_EQ(none.output,
            "🚀 Starting execution of 0 actions...\n\n✅ All actions completed successfully!\n");
  EXPECT_TRUE(none.status.ok());
}

// An unknown server name stops the run after the action's heading, before any connection;
// its error wins over earlier failed visits.
TEST(ExecuteConfig, SelectionFailureEndsTheRun) {
  config::Config config = {
      {server("a", "h1")},
      {action("first", {"a"}), action("bad", {"a", "x", "y"}), action("never", {"a"})}};
  config.Actions[1].Description = "Broken";
  Outcome r = run(config, {{"a", connectFails("down")}});
  EXPECT_EQ(r.output,
            "🚀 Starting execution of 3 actions...\n"
            "\n⚡ Executing action: first\n🌐 Target servers: 1\n"
            "  🔗 Connecting to a (ops@h1:22)...\n  ❌ Failed to connect to a: down\n"
            "\n⚡ Executing action: bad\n📝 Description: Broken\n");
  EXPECT_EQ(errorOf(r),
            "failed to get servers for action bad: server 'x' not found for action 'bad'");
  EXPECT_EQ(r.events, std::vector<std::string>{"connect a t=30"});
}

struct LibraryFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a connection may throw, and how the report names it.
struct Fault {
  const char* name;
  std::function<void()> raise;
  const char* cause;
};

std::vector<Fault> faults() {
  return {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "internal error: std::bad_alloc"},
      {"length_error", [] { throw std::length_error("basic_string::_M_create"); },
       "internal error: std::length_error: basic_string::_M_create"},
      {"a library's own", [] { throw LibraryFault("kaboom"); },
       "internal error: execution::(anonymous namespace)::LibraryFault: kaboom"},
      {"not an exception class", [] { throw 42; }, "internal error: int"},
  };
}

Script throwing(const Fault& fault, bool connecting) {
  Script s;
  (connecting ? s.throwsConnecting : s.throwsRunning) = fault.raise;
  return s;
}

std::vector<std::string> closes(const std::vector<std::string>& events) {
  std::vector<std::string> found;
  for (const auto& e : events)
    if (e.rfind("close ", 0) == 0)
      found.push_back(e);
  std::sort(found.begin(), found.end());
  return found;
}

const std::deque<config::Server> kThreeServers = {server("a", "h1"), server("b", "h2"),
                                                  server("c", "h3")};

// Runs `scenario` in a child process for every fault, thrown while connecting and while running.
void forEachFault(const std::function<std::string(const Fault&, bool connecting)>& scenario) {
  for (const Fault& fault : faults()) {
    for (bool connecting : {true, false}) {
      SCOPED_TRACE(fmt::format("{} while {}", fault.name, connecting ? "connecting" : "running"));
      inChild([&] { return scenario(fault, connecting); });
    }
  }
}

// Whatever a parallel worker's connection throws becomes that server's failure, named after
// what was thrown; every other server's result is printed and every connection is closed.
TEST(ExecuteConfig, ParallelWorkerExceptionIsTheServersFailure) {
  forEachFault([](const Fault& fault, bool connecting) {
    config::Config config = {kThreeServers, {action("x", {}, true)}};
    Outcome r = run(config, {{"a", succeeds("out a\n", 0)},
                             {"b", throwing(fault, connecting)},
                             {"c", succeeds("out c\n", 1)}});
    std::string failure = fmt::format("failed to {} b: {}",
                                      connecting ? "connect to" : "execute action on", fault.cause);
    std::vector<std::string> closed = {"close a", "close c"};
    if (!connecting)
      closed.insert(closed.begin() + 1, "close b");
    return expectEqual(
               "report", r.output.substr(std::min(r.output.find("✅"), r.output.size())),
               "✅ Success on a\n    out a\n\n✅ Success on c\n    out c\n\n❌ " + failure + "\n") +
           expectEqual("error", errorOf(r), "failed to execute action x: " + failure) +
           expectEqual("closed", closes(r.events), closed);
  });
}

// A worker whose every allocation fails, even for the message of its own failure, still
// delivers that failure; the other workers are not affected.
TEST(ExecuteConfig, ParallelWorkerOutOfMemory) {
  inChild([] {
    config::Config config = {{server("a", "h1"), server("b", "h2")}, {action("x", {}, true)}};
    Script starved;
    starved.throwsRunning = [] {
      failAllocationsOnThisThread = true;
      throw std::bad_alloc();
    };
    Outcome r = run(config, {{"a", succeeds("out a\n")}, {"b", starved}});
    return expectEqual("report", r.output.substr(std::min(r.output.find("✅"), r.output.size())),
                       std::string("✅ Success on a\n    out a\n\n❌ failed to execute action on b: "
                                   "internal error: out of memory\n")) +
           expectEqual("closed", closes(r.events), {"close a", "close b"});
  });
}

// Results waiting for the slowest server hold their size of the run's output budget: one that
// the budget cannot hold is that server's failure, naming the limit, and every byte comes back
// once the results are printed.
TEST(ExecuteConfig, ParallelResultsHoldTheirShareOfTheOutputBudget) {
  base::MemoryBudget& budget = base::outputBudget();
  const uint64_t before = budget.held();
  base::BudgetShare others(&budget);
  ASSERT_TRUE(others.grow(budget.limit() - before - 25));  // room for 25 bytes
  config::Config config = {kThreeServers, {action("x", {}, true)}};
  Outcome r = run(config, {{"a", succeeds("0123456789", 0)},
                           {"b", succeeds("0123456789", 1)},
                           {"c", succeeds("0123456789", 2)}});
  // The outputs of a and b, held, leave c's no room even while it is read.
  std::string limit = base::outputBudgetExceeded(budget).message();
  EXPECT_EQ(r.output.substr(std::min(r.output.find("✅"), r.output.size())),
            "✅ Success on a\n    0123456789\n\n✅ Success on b\n    0123456789\n\n"
            "❌ failed to execute action on c: command execution failed: ssh: " +
                limit + "\n");
  EXPECT_EQ(budget.held(), before + others.bytes());
}

// Failures waiting for the slowest server hold their size of the budget as results do: one
// the budget cannot hold whole keeps what it has left (at least the start of the message) and
// says how much was dropped, the run goes on, and every byte comes back once they are printed.
TEST(ExecuteConfig, ParallelFailuresHoldTheirShareOfTheOutputBudget) {
  base::MemoryBudget& budget = base::outputBudget();
  const uint64_t before = budget.held();
  base::BudgetShare others(&budget);
  ASSERT_TRUE(others.grow(budget.limit() - before - 2500));  // room for 2500 bytes
  config::Config config = {kThreeServers, {action("x", {}, true)}};
  const std::string head = "failed to execute action on ";  // 31 bytes with "a: "
  Outcome r = run(config, {{"a", runFails(std::string(2000, 'a'), 0)},
                           {"b", runFails(std::string(3000, 'b'), 1)},
                           {"c", succeeds("0123456789", 2)}});
  std::string limit = base::outputBudgetExceeded(budget).message();
  EXPECT_EQ(r.output.substr(std::min(r.output.find("❌"), r.output.size())),
            "❌ " + head + "a: " + std::string(2000, 'a') + "\n❌ " + head +
                "b: " + std::string(1024 - 31, 'b') + "\n[2007 more bytes dropped: " + limit +
                "]\n❌ " + head + "c: command execution failed: ssh: " + limit + "\n");
  EXPECT_EQ(errorOf(r), "failed to execute action x: " + head + "a: " + std::string(2000, 'a'));
  EXPECT_EQ(budget.held(), before + others.bytes());
}

// One parallel action on `count` servers "s0", "s1", ..., each scripted as `script` with its
// own name as its output.
std::pair<config::Config, std::map<std::string, Script>> manyServers(int count, Script script) {
  std::pair<config::Config, std::map<std::string, Script>> made;
  for (int i = 0; i < count; ++i) {
    std::string name = fmt::format("s{}", i);
    made.first.Servers.push_back(server(name, "h" + name));
    script.output = name;
    made.second[name] = script;
  }
  made.first.Actions = {action("x", {}, true)};
  return made;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Far more servers than threads: the workers share the loop threads, at most one per core
// besides the calling thread, and every one of them delivers its result.
TEST(ExecuteConfig, ParallelWorkersShareAFewThreads) {
  constexpr int kServers = 320;
  auto [config, scripts] = manyServers(kServers, {});
  Outcome r = run(config, std::move(scripts));
  EXPECT_TRUE(r.status.ok()) << errorOf(r);
  EXPECT_EQ(countOf(r.output, "✅ Success on s"), size_t{kServers});
  EXPECT_NE(r.output.find("✅ Success on s319\n    s319\n"), std::string::npos);
  EXPECT_EQ(countOf(r.output, "🔗 Connecting to s"), size_t{kServers});
  std::set<std::thread::id> others = r.threads;
  others.erase(std::this_thread::get_id());
  EXPECT_LE(others.size(), base::loopsPerProcess());
  EXPECT_EQ(closes(r.events).size(), size_t{kServers});
}

// Every command returns only once every other one has begun: all workers are under way at
// once, however few threads carry them.
TEST(ExecuteConfig, ParallelWorkersAllRunAtOnce) {
  constexpr int kServers = 320;
  Script gated;
  gated.gate = kServers;
  auto [config, scripts] = manyServers(kServers, gated);
  Outcome r = run(config, std::move(scripts));
  EXPECT_TRUE(r.status.ok()) << errorOf(r);
  EXPECT_EQ(countOf(r.output, "✅ Success on s"), size_t{kServers});
}

base::Task<base::Result<int>> answerAfterAWait(bool throws) {
  co_await base::sleepFor(1);
  if (throws)
    throw LibraryFault("kaboom");
  co_return 42;
}

// A guarded call that makes a task turns what is thrown while making the task, or while it
// runs, into the internal error, and passes on what the task produces.
TEST(Guarded, CoversMakingAndRunningTheTask) {
  const char* fault = "internal error: execution::(anonymous namespace)::LibraryFault: kaboom";
  auto thrownWhileMaking = []() -> base::Task<base::Result<int>> { throw LibraryFault("kaboom"); };
  base::Result<int> made = base::runBlocking(guarded(thrownWhileMaking));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), fault);
  base::Result<int> ran = base::runBlocking(guarded([] { return answerAfterAWait(true); }));
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(), fault);
  base::Result<int> answered = base::runBlocking(guarded([] { return answerAfterAWait(false); }));
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  EXPECT_EQ(*answered, 42);
}

// In a sequential action the server whose connection throws fails as any other failed visit
// does, and the run goes on with the next server and the next action.
TEST(ExecuteConfig, SequentialVisitExceptionIsTheServersFailure) {
  forEachFault([](const Fault& fault, bool connecting) {
    config::Config config = {kThreeServers, {action("x", {"a", "b", "c"}), action("later", {"c"})}};
    Outcome r = run(config, {{"a", {}}, {"b", throwing(fault, connecting)}, {"c", {}}});
    std::string failure = fmt::format("  ❌ Failed to {} b: {}\n",
                                      connecting ? "connect to" : "execute action on", fault.cause);
    std::string want = "  🔗 Connecting to b (ops@h2:22)...\n" + failure +
                       "  🔗 Connecting to c (ops@h3:22)...\n  ✅ Success on c\n";
    std::vector<std::string> closed = {"close a", "close c", "close c"};
    if (!connecting)
      closed.insert(closed.begin() + 1, "close b");
    return expectEqual("b and c", r.output.find(want) != std::string::npos, true) +
           expectEqual("later action",
                       r.output.find("⚡ Executing action: later") != std::string::npos, true) +
           expectEqual("error", errorOf(r), std::string("1 of 4 server runs failed")) +
           expectEqual("closed", closes(r.events), closed);
  });
}

const char kInterruptedBySigint[] =
    "interrupted by SIGINT; remote commands may still be running: without a terminal, sshd "
    "does not stop them";

// Interrupted in a sequential action, the runner keeps what it printed, gives the server in
// progress and each later one a line, starts nothing more, closes what it opened and returns
// why it stopped.
TEST(ExecuteConfig, SequentialInterrupt) {
  struct Case {
    const char* name;
    Script b;
    std::string tail;  // the output after b's connecting line
    std::vector<std::string> events;
    std::string error;
  };
  Script runningB, connectingB, connectedB;
  runningB.signalOnRun = SIGINT;
  runningB.hangs = true;
  connectingB.signalOnConnect = SIGTERM;
  connectingB.hangsConnecting = true;
  connectedB.signalOnConnect = SIGINT;  // the connect itself still succeeds
  const std::vector<Case> cases = {
      {"while running",
       runningB,
       "  ⛔ Interrupted while running on b\n  ⛔ Not started on c\n",
       {"connect a t=30", "command a run-x", "connect b t=30", "command b run-x", "close b",
        "close a"},
       kInterruptedBySigint},
      {"while connecting",
       connectingB,
       "  ⛔ Interrupted while connecting to b\n  ⛔ Not started on c\n",
       {"connect a t=30", "command a run-x", "connect b t=30", "close a"},
       "interrupted by SIGTERM; remote commands may still be running: without a terminal, sshd "
       "does not stop them"},
      {"once connected",
       connectedB,
       "  ⛔ Not started on b\n  ⛔ Not started on c\n",
       {"connect a t=30", "command a run-x", "connect b t=30", "close b", "close a"},
       kInterruptedBySigint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inChild([&] {
      config::Config config = {{server("a", "h1"), server("b", "h2"), server("c", "h3")},
                               {action("x", {"a", "b", "c"}), action("later", {"a"}, true)}};
      Outcome r = run(config, {{"a", succeeds("out a\n")}, {"b", c.b}, {"c", {}}});
      return expectEqual("output", r.output,
                         "🚀 Starting execution of 2 actions...\n"
                         "\n⚡ Executing action: x\n🌐 Target servers: 3\n"
                         "  🔗 Connecting to a (ops@h1:22)...\n  ✅ Success on a\n"
                         "  📄 Output:\n    out a\n\n"
                         "  🔗 Connecting to b (ops@h2:22)...\n" +
                             c.tail) +
             expectEqual("events", r.events, c.events) + expectEqual("error", errorOf(r), c.error);
    });
  }
}

// Interrupted in a parallel action, the runner waits for its workers to come back, prints the
// results and failures gathered as usual, then a line for each server cut off or not started,
// and no further action runs.
TEST(ExecuteConfig, ParallelInterrupt) {
  inChild([] {
    config::Config config = {
        {server("a", "h1"), server("b", "h2"), server("c", "h3"), server("d", "h4"),
         server("e", "h5")},
        {action("x", {"a", "b", "c", "d", "e"}, true), action("later", {"a"})}};
    Script hangs, interrupts, connectsThenInterrupted;
    hangs.hangs = true;  // still running when the signal comes
    interrupts.signalOnRun = SIGINT;
    interrupts.hangs = true;
    interrupts.turn = 2;          // after a and d have delivered
    interrupts.hangingFirst = 2;  // and b and e are in their calls
    connectsThenInterrupted.hangsConnecting = true;
    Outcome r = run(config, {{"a", succeeds("out a\n", 0)},
                             {"b", hangs},
                             {"c", interrupts},
                             {"d", runFails("exit 3", 1)},
                             {"e", connectsThenInterrupted}});
    std::string report = r.output.substr(std::min(r.output.find("✅"), r.output.size()));
    std::string head = "✅ Success on a\n    out a\n\n❌ failed to execute action on d: exit 3\n";
    std::vector<std::string> unfinished;
    std::istringstream rest(report.substr(std::min(head.size(), report.size())));
    for (std::string line; std::getline(rest, line);)
      unfinished.push_back(line);
    std::sort(unfinished.begin(), unfinished.end());
    std::vector<std::string> closes;
    for (const auto& e : r.events)
      if (e.rfind("close ", 0) == 0)
        closes.push_back(e);
    std::sort(closes.begin(), closes.end());
    return expectEqual("results", report.substr(0, head.size()), head) +
           expectEqual("unfinished", unfinished,
                       std::vector<std::string>{"⛔ Interrupted while connecting to e",
                                                "⛔ Interrupted while running on b",
                                                "⛔ Interrupted while running on c"}) +
           expectEqual("closed", closes,
                       std::vector<std::string>{"close a", "close b", "close c", "close d"}) +
           expectEqual("later action", r.output.find("later"), std::string::npos) +
           expectEqual("error", errorOf(r), std::string(kInterruptedBySigint));
  });
}

// Once a write to the output fails, no further server or action starts, in either runner, and
// the run fails with the output's error.
TEST(ExecuteConfig, StopsWhenTheOutputFails) {
  const config::Config config = {
      {server("a", "h1"), server("b", "h2")},
      {action("seq", {"a", "b"}), action("par", {"a", "b"}, true), action("last", {"a"})}};
  struct Case {
    const char* name;
    size_t breakAtWrite;  // the first write that fails
    std::vector<std::string> events;
  } cases[] = {
      {"at the first connecting line", 4, {}},
      {"at the first result", 5, {"connect a t=30", "command a run-seq", "close a"}},
      {"before the parallel action's workers",
       9,
       {"connect a t=30", "command a run-seq", "connect b t=30", "command b run-seq", "close b",
        "close a"}},
  };
  for (const auto& c : cases) {
    Outcome r = run(config, {{"a", {}}, {"b", {}}}, {}, c.breakAtWrite);
    EXPECT_EQ(r.events, c.events) << c.name << "\n" << r.output;
    EXPECT_EQ(errorOf(r), "failed to write to standard output: broken pipe") << c.name;
  }
}

}  // namespace
}  // namespace execution
