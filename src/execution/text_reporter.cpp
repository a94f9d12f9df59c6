// SPDX-License-Identifier: Apache-2.0
#include "execution/text_reporter.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/memory.hpp"
#include "execution/indent.hpp"
#include "execution/progress.hpp"
#include "execution/sync.hpp"

namespace execution {
namespace {

// Holds both streams; once the command succeeded, its standard output alone, which in a
// parallel action waits for the slowest server and so counts against the run's budget then.
class HeldServerOutput final : public ServerOutput {
 public:
  // The parallel flag is chosen by the reporter when it makes this output (see output()); share_
  // draws on the same run budget that held_ is given.
  explicit HeldServerOutput(bool parallel)
      : held_(base::outputBudget()), parallel_(parallel), share_(&base::outputBudget()) {}
  void take(base::Stream stream, std::string_view data) noexcept override {
    held_.take(stream, data);
  }
  std::optional<base::Error> refusal() const override { return held_.refusal(); }
  // Gets the held text from held_ for this command end, passes on any error from it, and keeps
  // standard output only when nothing refused it.
  base::Status finish(const base::CommandEnd& end) override {
    auto output = held_.result(end);
    if (!output)
      return output.error();
    // When the share cannot grow by the text's size, the visit fails with the budget error and
    // stdout_ stays empty.
    if (parallel_ && !share_.grow(output->size()))
      return base::outputBudgetExceeded(base::outputBudget());
    stdout_ = std::move(*output);
    return base::Status::success();
  }
  // Empty until finish() has succeeded.
  const std::string& standardOutput() const { return stdout_; }

 private:
  base::HeldOutput held_;
  bool parallel_;
  base::BudgetShare share_;
  std::string stdout_;
};

// Picks the line by outcome and whether the connection was made: Interrupted with connected true
// reads "while running", Interrupted without it "while connecting", and every other outcome "Not
// started".
std::string unfinishedLine(const ServerResult& r) {
  if (r.outcome == Outcome::Interrupted && r.connected)
    return fmt::format("⛔ Interrupted while running on {}\n", r.server->Name);
  if (r.outcome == Outcome::Interrupted)
    return fmt::format("⛔ Interrupted while connecting to {}\n", r.server->Name);
  return fmt::format("⛔ Not started on {}\n", r.server->Name);
}

// A parallel action's outcomes, held until its last server ends; the queues have room for
// every server's, so handing one in allocates nothing.
struct ParallelHold {
  // Each queue gets one slot per server, so all of an action's outcomes fit in whichever queue
  // they land in, even if every server ends the same way.
  explicit ParallelHold(size_t servers)
      : successes(servers), failures(servers), unfinished(servers) {}
  struct Success {
    const config::Server* server;
    std::unique_ptr<ServerOutput> output;
  };
  BoundedQueue<Success> successes;
  BoundedQueue<ServerResult> failures;
  BoundedQueue<ServerResult> unfinished;
};

class TextReporter final : public Reporter {
 public:
  explicit TextReporter(base::Output& out) : out_(out) {}

  void runStarted(const config::Config&, size_t actions) override {
    out_.write(fmt::format("🚀 Starting execution of {} actions...\n", actions));
  }
  void actionSkipped(const config::Action& action) override {
    out_.write(
        fmt::format("\n⏭ Skipping action {}: the selection leaves it no server\n", action.Name));
  }
  void actionStarted(const config::Action& action) override {
    out_.write(fmt::format("\n⚡ Executing action: {}\n", action.Name));
    if (!action.Description.empty())
      out_.write(fmt::format("📝 Description: {}\n", action.Description));
  }
  void serversChosen(const config::Action&, std::span<const config::Server* const> servers,
                     bool parallel) override {
    out_.write(fmt::format("🌐 Target servers: {}\n", servers.size()));
    // Dropping the last action's hold first means a sequential action after a parallel one reports
    // at once; an empty parallel selection holds nothing either.
    hold_.reset();
    if (parallel && !servers.empty())
      hold_.emplace(servers.size());
  }
  void serverConnecting(const config::Server& server) override {
    out_.write(connectingLine(server));
  }
  std::unique_ptr<ServerOutput> output(const config::Server&) override {
    // The flag follows hold_, so only outputs made during a parallel action count against the
    // shared budget.
    return std::make_unique<HeldServerOutput>(hold_.has_value());
  }
  // With a hold, the outcome is queued for actionEnded(); otherwise it is written here at once.
  void serverEnded(ServerResult result, std::unique_ptr<ServerOutput> output) override {
    if (hold_)
      return hold(std::move(result), std::move(output));
    const std::string& name = result.server->Name;
    switch (result.outcome) {
      case Outcome::Ok:
        out_.write(fmt::format("  ✅ Success on {}\n", name));
        // An Ok outcome must come with the output this reporter made, since it is read back as a
        // HeldServerOutput.
        if (const std::string& text = held(*output).standardOutput(); !text.empty())
          writeIndented(out_, "  📄 Output:\n", text, "\n");
        return;
      case Outcome::Failed:
      case Outcome::Unreachable:
      case Outcome::Timeout:
        return writeFailure(result);
      case Outcome::Interrupted:
      case Outcome::NotStarted:
        out_.write(fmt::format("  {}", unfinishedLine(result)));
        return;
    }
  }
  // Closing all three queues before draining makes any late push return false instead of waiting;
  // the drain then writes successes, failures and cut-off servers in that order.
  void actionEnded(const config::Action&) override {
    if (!hold_)
      return;
    ParallelHold& hold = *hold_;
    hold.successes.close();
    hold.failures.close();
    hold.unfinished.close();
    while (auto success = hold.successes.tryPop()) {
      writeIndented(out_, fmt::format("✅ Success on {}\n", success->server->Name),
                    held(*success->output).standardOutput(), "\n");
    }
    // Parallel failures print the whole wrapped error, so its lowercase head shows here.
    while (auto failure = hold.failures.tryPop())
      out_.write(failure->error->pieces("❌ ", "\n"));
    while (auto u = hold.unfinished.tryPop())
      out_.write(unfinishedLine(*u));
    // Reset so the next action starts unheld.
    hold_.reset();
  }
  void runEnded(const base::Status& status) override {
    // A failed run gets no closing line here.
    if (status)
      out_.write("\n✅ All actions completed successfully!\n");
  }
  base::Status status() const override { return out_.status(); }

 private:
  // Valid only for outputs made by output() above.
  static HeldServerOutput& held(ServerOutput& output) {
    return static_cast<HeldServerOutput&>(output);
  }
  // A sequential failure reads "Failed to connect to NAME: <cause>" where a parallel one reads
  // "failed to connect to NAME: <cause>".
  void writeFailure(const ServerResult& result) {
    // Without a cause, the error's own pieces are written; with one, a capitalised head chosen by
    // connected replaces the wrapper's message, e.g. connected false on web1 gives "  ❌ Failed to
    // connect to web1: " followed by the cause.
    const base::Error* cause = result.error->cause();
    if (cause == nullptr)
      return out_.write(result.error->pieces("  ❌ ", "\n"));
    const std::string& name = result.server->Name;
    std::string head = result.connected ? fmt::format("  ❌ Failed to execute action on {}: ", name)
                                        : fmt::format("  ❌ Failed to connect to {}: ", name);
    out_.write(cause->pieces(head, "\n"));
  }
  // Pushes go into slots made beforehand; a push after the queues closed returns false and the
  // outcome is dropped.
  void hold(ServerResult result, std::unique_ptr<ServerOutput> output) noexcept {
    ParallelHold& hold = *hold_;
    switch (result.outcome) {
      case Outcome::Ok:
        hold.successes.push({result.server, std::move(output)});
        return;
      case Outcome::Failed:
      case Outcome::Unreachable:
      case Outcome::Timeout:
        hold.failures.push(std::move(result));
        return;
      case Outcome::Interrupted:
      case Outcome::NotStarted:
        hold.unfinished.push(std::move(result));
        return;
    }
  }

  // Written by every method; it must outlive the reporter.
  base::Output& out_;
  // Set only between serversChosen() and actionEnded() of a parallel action with servers.
  std::optional<ParallelHold> hold_;
};

}  // namespace

std::unique_ptr<Reporter> textReporter(base::Output& out) {
  return std::make_unique<TextReporter>(out);
}

}  // namespace execution
