// SPDX-License-Identifier: Apache-2.0
#include "execution/grouped_reporter.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "base/capture.hpp"

namespace execution {
namespace {

// ANSI color sequences; kReset restores the terminal's default after a cyan header or a red
// ending.
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRule = "---------------";

// Both streams, held until the action ends; the error of a failed command leaves them out.
class GroupedOutput final : public ServerOutput {
 public:
  // Each stream has its own capture, each sized by base::outputBudget().
  GroupedOutput() : out_(base::outputBudget()), err_(base::outputBudget()) {}
  // Anything not marked as stderr goes to the stdout capture.
  void take(base::Stream stream, std::string_view data) noexcept override {
    (stream == base::Stream::Stderr ? err_ : out_).append(data.data(), data.size());
  }
  // When both captures are over budget, the stdout failure is the one reported.
  std::optional<base::Error> refusal() const override {
    if (out_.overBudget())
      return out_.failure();
    if (err_.overBudget())
      return err_.failure();
    return std::nullopt;
  }
  // An over-budget capture makes the command a failure even if it succeeded; a success, or an end
  // that was not sent, passes end.status through unchanged; only a sent failure is wrapped.
  base::Status finish(const base::CommandEnd& end) override {
    if (auto refused = refusal())
      return base::Error::wrap("command execution failed", *refused);
    if (end.status || !end.sent)
      return end.status;
    return base::Error::wrap("command execution failed", end.status.error());
  }
  // Moves the held text out; when the capture yields nothing, the text is empty.
  std::string take(base::Stream which) {
    auto taken = (which == base::Stream::Stderr ? err_ : out_).take();
    return taken ? std::move(*taken) : std::string();
  }

 private:
  base::Capture out_;
  base::Capture err_;
};

// What servers must share to be shown as one.
struct Shown {
  std::string stdoutText;
  std::string stderrText;
  std::string ending;  // the failure's cause, or how the server was cut off; "" for success
  // Compares the three fields in order, so the map in GroupedReporter folds exactly the servers
  // whose stdout, stderr and ending all match.
  bool operator<(const Shown& other) const {
    return std::tie(stdoutText, stderrText, ending) <
           std::tie(other.stdoutText, other.stderrText, other.ending);
  }
};

std::string endingOf(const ServerResult& result) {
  switch (result.outcome) {
    case Outcome::Ok:
      return "";
    case Outcome::Interrupted:
      return result.connected ? "⛔ interrupted while running" : "⛔ interrupted while connecting";
    case Outcome::NotStarted:
      return "⛔ not started";
    // Every other outcome is read through result.error, so those results must carry an error.
    default:
      // The cause without the server's own name, so that servers failing alike fold.
      const base::Error* cause = result.error->cause();
      return "❌ " + (cause != nullptr ? cause->message() : result.error->message());
  }
}

// `text` with every line ended by a line feed.
std::string_view withLineEnd(const std::string& text, std::string& scratch) {
  // The returned view points into `text` or into `scratch`, so it stays valid only until `scratch`
  // is next assigned.
  if (text.empty() || text.back() == '\n')
    return text;
  scratch = text + "\n";
  return scratch;
}

class GroupedReporter final : public Reporter {
 public:
  GroupedReporter(base::Output& out, base::Output& err, LineStyle style)
      : out_(out), err_(err), style_(style) {}

  void runStarted(const config::Config&, size_t) override {}
  void actionSkipped(const config::Action& action) override {
    err_.write(
        fmt::format("⏭ Skipping action {}: the selection leaves it no server\n", action.Name));
  }
  void actionStarted(const config::Action& action) override {
    err_.write(fmt::format("⚡ Executing action: {}\n", action.Name));
  }
  // Starts each action with no groups left from the one before.
  void serversChosen(const config::Action&, std::span<const config::Server* const>, bool) override {
    std::lock_guard lock(mutex_);
    groups_.clear();
    order_.clear();
  }
  void serverConnecting(const config::Server&) override {}
  // serverEnded casts every output it gets back to GroupedOutput, which holds only as long as the
  // outputs come from here.
  std::unique_ptr<ServerOutput> output(const config::Server&) override {
    return std::make_unique<GroupedOutput>();
  }
  // A server with no output joins the group whose stdout and stderr are empty.
  void serverEnded(ServerResult result, std::unique_ptr<ServerOutput> output) override {
    Shown shown;
    if (output) {
      auto& held = static_cast<GroupedOutput&>(*output);
      shown.stdoutText = held.take(base::Stream::Stdout);
      shown.stderrText = held.take(base::Stream::Stderr);
    }
    shown.ending = endingOf(result);
    std::lock_guard lock(mutex_);
    // A std::map iterator stays valid when later groups are inserted, so order_ can hold the
    // iterators of earlier groups.
    auto [group, added] = groups_.try_emplace(std::move(shown));
    if (added)
      order_.push_back(group);
    group->second.push_back(result.server->Name);
  }
  // Each group prints, in the order its first server ended, a rule, the header, a rule and stdout
  // on out_, then its stderr on err_, then the ending on out_; for example, the header "web[01-02]
  // (2)".
  void actionEnded(const config::Action&) override {
    std::lock_guard lock(mutex_);
    std::string scratch;
    for (auto group : order_) {
      const Shown& shown = group->first;
      std::vector<std::string_view> names(group->second.begin(), group->second.end());
      std::string header = fmt::format("{} ({})", compactNames(names), names.size());
      if (style_.colorOut)
        header = fmt::format("{}{}{}", kCyan, header, kReset);
      std::string ending;
      if (!shown.ending.empty())
        ending = style_.colorOut ? fmt::format("{}{}{}\n", kRed, shown.ending, kReset)
                                 : shown.ending + "\n";
      // The out_ write is done with the view into scratch before the stderr line may reuse
      // scratch.
      out_.write({kRule, "\n", header, "\n", kRule, "\n", withLineEnd(shown.stdoutText, scratch)});
      if (!shown.stderrText.empty())
        err_.write({header, " (stderr):\n", withLineEnd(shown.stderrText, scratch)});
      if (!ending.empty())
        out_.write(ending);
    }
    groups_.clear();
    order_.clear();
  }
  void runEnded(const base::Status& status) override {
    if (status)
      err_.write("✅ All actions completed successfully!\n");
  }
  // Only failed writes to out_ reach the status; err_ is not consulted.
  base::Status status() const override { return out_.status(); }

 private:
  using Groups = std::map<Shown, std::vector<std::string>>;

  base::Output& out_;
  base::Output& err_;
  LineStyle style_;
  std::mutex mutex_;  // guards groups_ and order_
  Groups groups_;
  std::vector<Groups::iterator> order_;  // in the order each group's first server ended
};

// A name split before the digits at its end: "web" "05"; digits empty when there are none.
std::pair<std::string_view, std::string_view> splitNumber(std::string_view name) {
  // For example, "web05" stops the scan at 3 and gives {"web", "05"}; "42" gives {"", "42"}; "web"
  // gives {"web", ""}.
  size_t at = name.size();
  while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9')
    --at;
  return {name.substr(0, at), name.substr(at)};
}

}  // namespace

std::string compactNames(std::span<const std::string_view> names) {
  // By prefix, then the numbers' width (web1 and web01 stay apart), then value.
  std::map<std::pair<std::string_view, size_t>, std::vector<std::string_view>> numbered;
  std::vector<std::string_view> plain;
  std::vector<std::pair<std::string_view, size_t>> order;
  for (std::string_view name : names) {
    auto [prefix, digits] = splitNumber(name);
    // At most 18 digits stay below 10^18, which fits in unsigned long long, so the stoull calls
    // below cannot overflow; longer runs of digits are kept whole.
    if (digits.empty() || digits.size() > 18) {
      plain.push_back(name);
      continue;
    }
    auto key = std::make_pair(prefix, digits.size());
    auto& list = numbered[key];
    if (list.empty())
      order.push_back(key);
    list.push_back(digits);
  }
  std::vector<std::string> parts;
  for (std::string_view name : plain)
    parts.emplace_back(name);
  for (const auto& key : order) {
    auto& digits = numbered[key];
    // The digits within a key all have the same width, so text order is numeric order, and unique
    // drops repeats such as "n1" given twice.
    std::sort(digits.begin(), digits.end());
    digits.erase(std::unique(digits.begin(), digits.end()), digits.end());
    if (digits.size() == 1) {
      parts.push_back(fmt::format("{}{}", key.first, digits.front()));
      continue;
    }
    std::string ranges;
    // Joins runs of consecutive values; for 01, 02, 03, 05 the first run ends at 03 because 03+1
    // is not 05, giving "01-03,05".
    for (size_t i = 0; i < digits.size();) {
      size_t j = i;
      while (j + 1 < digits.size() &&
             std::stoull(std::string(digits[j + 1])) == std::stoull(std::string(digits[j])) + 1)
        ++j;
      if (!ranges.empty())
        ranges += ",";
      ranges += j == i ? std::string(digits[i]) : fmt::format("{}-{}", digits[i], digits[j]);
      i = j + 1;
    }
    parts.push_back(fmt::format("{}[{}]", key.first, ranges));
  }
  // Sorting the finished parts makes the result independent of input order; '9' sorts before '[',
  // so "web9" precedes "web[10-11]".
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, ","));
}

std::unique_ptr<Reporter> groupedReporter(base::Output& out, base::Output& err, LineStyle style) {
  return std::make_unique<GroupedReporter>(out, err, style);
}

}  // namespace execution
