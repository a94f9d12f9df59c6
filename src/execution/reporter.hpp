// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/command_output.hpp"
#include "base/error.hpp"
#include "base/memory.hpp"
#include "config/config.hpp"

namespace execution {

// The runners decide what runs and tell a reporter what happens; how that looks (today's text,
// live lines, JSON) is the reporter's alone.

using WallClock = std::chrono::system_clock;

/// How one server's part in one action ended.
enum class Outcome { Ok, Failed, Unreachable, Timeout, Interrupted, NotStarted };

/// What a runner tells of one server's end in one action.
struct ServerResult {
  const config::Server* server = nullptr;
  Outcome outcome = Outcome::NotStarted;
  /// The connection was open when the server's part ended; for Interrupted, whether it was cut
  /// off while running rather than while connecting.
  bool connected = false;
  /// Why it did not succeed, for Failed, Unreachable and Timeout: "failed to connect to NAME:
  /// ..." or "failed to execute action on NAME: ...".
  std::optional<base::Error> error{};
  /// The error's share of the run's output budget, while a reporter holds it for printing.
  base::BudgetShare held{};
  std::optional<uint32_t> exitStatus{};
  std::optional<std::string> signal{};
  /// When connecting began and when the part ended; the epoch for a server not started.
  WallClock::time_point started{};
  WallClock::time_point ended{};
};

/// One server's output in one action, handed over as the command sends it.
class ServerOutput : public base::OutputSink {
 public:
  /// Called once when the command has ended: success when it succeeded and the reporter could
  /// keep what it held, else the failure as this reporter describes it (a reporter that holds the
  /// standard error puts it in the message).
  virtual base::Status finish(const base::CommandEnd& end) = 0;
};

/// Receives the events of one run, from one runner thread or from many at once.
class Reporter {
 public:
  virtual ~Reporter() = default;
  /// `actions`: how many the run takes up, the file's or those a selection chose.
  virtual void runStarted(const config::Config& config, size_t actions) = 0;
  /// Before the action's servers are chosen.
  virtual void actionStarted(const config::Action& action) = 0;
  /// In place of actionStarted for an action that the selection left without a server.
  virtual void actionSkipped(const config::Action& action) = 0;
  /// The servers the action runs on, all at once when `parallel`.
  virtual void serversChosen(const config::Action& action,
                             std::span<const config::Server* const> servers, bool parallel) = 0;
  virtual void serverConnecting(const config::Server& server) = 0;
  /// Where `server`'s command output goes, asked for just before the command starts.
  virtual std::unique_ptr<ServerOutput> output(const config::Server& server) = 0;
  /// How `server`'s part ended, with its output when its command started. Every server chosen
  /// gets exactly one call. In a parallel action this must not allocate for the text reporter:
  /// a worker out of memory still delivers why.
  virtual void serverEnded(ServerResult result, std::unique_ptr<ServerOutput> output) = 0;
  /// After every server of the action ended (not called when choosing the servers failed).
  virtual void actionEnded(const config::Action& action) = 0;
  /// How the run ended; `status` is what the run returns.
  virtual void runEnded(const base::Status& status) = 0;
  /// Success, or why a write failed: the run then starts nothing more.
  virtual base::Status status() const = 0;
};

/// The failure a connect gave as its kind: Timeout for a connect that ran out of time, else
/// Unreachable.
Outcome connectFailure(const base::Error& error);

}  // namespace execution
