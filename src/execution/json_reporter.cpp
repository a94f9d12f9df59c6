// SPDX-License-Identifier: Apache-2.0
#include "execution/json_reporter.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/capture.hpp"
#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "execution/json.hpp"

namespace execution {
namespace {

// Entry i names the Outcome whose value is i. serverEnded indexes it by outcome, and runEnded uses
// the same order for the counts, so the order of entries must follow Outcome.
constexpr std::array<std::string_view, 6> kStatusNames = {"ok",      "failed",      "unreachable",
                                                          "timeout", "interrupted", "not_started"};

// Both streams, held for the record; the error of a failed command leaves them out.
class JsonOutput final : public ServerOutput {
 public:
  // Each stream is held in its own Capture, each limited by the run's output budget.
  JsonOutput() : out_(base::outputBudget()), err_(base::outputBudget()) {}
  // Anything not marked as standard error goes to the standard output capture.
  void take(base::Stream stream, std::string_view data) noexcept override {
    (stream == base::Stream::Stderr ? err_ : out_).append(data.data(), data.size());
  }
  // When both streams are over budget, the standard output failure is the one reported.
  std::optional<base::Error> refusal() const override {
    if (out_.overBudget())
      return out_.failure();
    if (err_.overBudget())
      return err_.failure();
    return std::nullopt;
  }
  // A stream over budget makes the command fail even if it succeeded. Otherwise a successful end,
  // or one whose command was never sent, is returned as it is.
  base::Status finish(const base::CommandEnd& end) override {
    if (auto refused = refusal())
      return base::Error::wrap("command execution failed", *refused);
    if (end.status || !end.sent)
      return end.status;
    return base::Error::wrap("command execution failed", end.status.error());
  }
  base::Capture& stream(base::Stream which) { return which == base::Stream::Stderr ? err_ : out_; }

 private:
  base::Capture out_;
  base::Capture err_;
};

// Writes a separator comma, the quoted name and a colon. The name is not escaped, so it must need
// none. Every record opens with its "type" field, so the leading comma always follows a field.
void appendField(std::string& record, std::string_view name) {
  record.append(",\"");
  record.append(name);
  record.append("\":");
}

// "stdout":"text", or "stdout_base64":"..." for output that is not UTF-8; "" for none.
void appendOutput(std::string& record, std::string_view name, JsonOutput* output,
                  base::Stream which) {
  std::string text;
  if (output != nullptr) {
    // A null output, or a take that yields nothing, leaves the text empty.
    auto taken = output->stream(which).take();
    if (taken)
      text = std::move(*taken);
  }
  // Only valid UTF-8 goes through appendJsonString, as its precondition requires. Other bytes go
  // out as base64 under the name with "_base64" added, for example "stdout_base64".
  if (isValidUtf8(text)) {
    appendField(record, name);
    appendJsonString(record, text);
    return;
  }
  appendField(record, fmt::format("{}_base64", name));
  appendJsonString(record, base64(text));
}

void appendTime(std::string& record, std::string_view name, WallClock::time_point time) {
  appendField(record, name);
  // A default time point marks a time that is not known, and it is written as JSON null.
  if (time == WallClock::time_point{})
    record.append("null");
  else
    appendJsonString(record, rfc3339(time));
}

class JsonReporter final : public Reporter {
 public:
  JsonReporter(base::Output& out, std::string version, std::string configPath)
      : out_(out), version_(std::move(version)), configPath_(std::move(configPath)) {}

  void actionSkipped(const config::Action&) override {}
  void runStarted(const config::Config& config, size_t) override {
    // The keys view the config's own name strings, so the config must outlive every later
    // serverEnded, which reads them through appendVia.
    for (const config::Server& server : config.Servers)
      servers_.emplace(server.Name, &server);
    std::string record = "{\"type\":\"run\"";
    appendField(record, "version");
    appendJsonString(record, version_);
    appendField(record, "config");
    appendJsonString(record, configPath_);
    appendTime(record, "started_at", WallClock::now());
    record.append("}\n");
    out_.write(record);
  }
  // serverEnded reads the name from here, so actionStarted must come before the servers of its
  // action end.
  void actionStarted(const config::Action& action) override { action_ = &action; }
  void serversChosen(const config::Action&, std::span<const config::Server* const>, bool) override {
  }
  void serverConnecting(const config::Server&) override {}
  std::unique_ptr<ServerOutput> output(const config::Server&) override {
    return std::make_unique<JsonOutput>();
  }
  // The whole record is built before the lock is taken, so only counting and the single write are
  // serialised. One write per record keeps the lines of concurrent servers whole.
  void serverEnded(ServerResult result, std::unique_ptr<ServerOutput> output) override {
    const config::Server& server = *result.server;
    std::string record = "{\"type\":\"result\"";
    appendField(record, "action");
    appendJsonString(record, action_->Name);
    appendField(record, "server");
    appendJsonString(record, server.Name);
    appendField(record, "host");
    appendJsonString(record, server.Host);
    appendField(record, "port");
    record.append(std::to_string(server.Port));
    appendField(record, "user");
    appendJsonString(record, server.User);
    appendField(record, "via");
    appendVia(record, server);
    appendField(record, "status");
    appendJsonString(record, kStatusNames[static_cast<size_t>(result.outcome)]);
    appendField(record, "exit_status");
    // A missing exit status is written as null, not as a number.
    record.append(result.exitStatus ? std::to_string(*result.exitStatus) : "null");
    appendField(record, "signal");
    if (result.signal)
      appendJsonString(record, *result.signal);
    else
      record.append("null");
    appendField(record, "error");
    appendError(record, result);
    // The cast relies on output() making only JsonOutput. output may be null, which appendOutput
    // treats as empty streams.
    auto* held = static_cast<JsonOutput*>(output.get());
    appendOutput(record, "stdout", held, base::Stream::Stdout);
    appendOutput(record, "stderr", held, base::Stream::Stderr);
    // With no start time, ended_at and duration_ms are null too, whatever result.ended holds.
    bool started = result.started != WallClock::time_point{};
    appendTime(record, "started_at", result.started);
    appendTime(record, "ended_at", started ? result.ended : WallClock::time_point{});
    appendField(record, "duration_ms");
    if (started)
      record.append(std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(result.ended - result.started)
              .count()));
    else
      record.append("null");
    record.append("}\n");
    // The lock guards counts_ and keeps records from interleaving on out_.
    std::lock_guard lock(mutex_);
    ++counts_[static_cast<size_t>(result.outcome)];
    out_.write(record);
  }
  void actionEnded(const config::Action&) override {}
  void runEnded(const base::Status& status) override {
    // 0 on success and 1 on failure; an interrupt overrides both with 128 plus the signal. For
    // example, signal 2 gives 130.
    int exitStatus = status ? 0 : 1;
    if (int signal = base::interruptSignal(); signal != 0)
      exitStatus = 128 + signal;
    std::string record = "{\"type\":\"summary\"";
    // One count field per status name, in kStatusNames order, written even when zero.
    for (size_t i = 0; i < kStatusNames.size(); ++i) {
      appendField(record, kStatusNames[i]);
      record.append(std::to_string(counts_[i]));
    }
    appendField(record, "exit_status");
    record.append(std::to_string(exitStatus));
    record.append("}\n");
    out_.write(record);
  }
  base::Status status() const override { return out_.status(); }

 private:
  // The jump hosts on the way to `server`, the one this machine reaches first first.
  void appendVia(std::string& record, const config::Server& server) const {
    std::vector<std::string_view> hops;
    // Follows Jump names outward from the server. A name not in the config ends the chain after
    // itself. The size bound stops a cycle after at most servers_.size() + 1 hops.
    for (std::string_view jump = server.Jump; !jump.empty() && hops.size() <= servers_.size();) {
      hops.push_back(jump);
      auto found = servers_.find(jump);
      jump = found == servers_.end() ? std::string_view() : found->second->Jump;
    }
    record.push_back('[');
    // Printed in reverse, so the hop this machine reaches first comes first. For example, if A
    // jumps via B and B via C, hops holds [B, C] and the output is ["C","B"].
    for (size_t i = hops.size(); i-- > 0;) {
      appendJsonString(record, hops[i]);
      if (i > 0)
        record.push_back(',');
    }
    record.push_back(']');
  }
  static void appendError(std::string& record, const ServerResult& result) {
    switch (result.outcome) {
      case Outcome::Ok:
        record.append("null");
        return;
      case Outcome::Interrupted:
        appendJsonString(record, result.connected ? "interrupted while running"
                                                  : "interrupted while connecting");
        return;
      case Outcome::NotStarted:
        appendJsonString(record, "not started");
        return;
      // Every other outcome reads result.error, so a failed, unreachable or timed-out result must
      // carry one.
      default:
        appendJsonString(record, result.error->message());
    }
  }

  base::Output& out_;
  const std::string version_;
  const std::string configPath_;
  std::unordered_map<std::string_view, const config::Server*> servers_;
  const config::Action* action_ = nullptr;
  std::mutex mutex_;  // guards counts_
  std::array<size_t, kStatusNames.size()> counts_{};
};

}  // namespace

std::unique_ptr<Reporter> jsonReporter(base::Output& out, std::string version,
                                       std::string configPath) {
  return std::make_unique<JsonReporter>(out, std::move(version), std::move(configPath));
}

}  // namespace execution
