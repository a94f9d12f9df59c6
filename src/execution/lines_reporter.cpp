// SPDX-License-Identifier: Apache-2.0
#include "execution/lines_reporter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace execution {
namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// The lines of one stream of one server: the prefix and the line not yet ended.
class LineStream {
 public:
  // One instance per stream of one server. prefix_ is written before every line.
  LineStream(base::Output& out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}

  void take(std::string_view data) noexcept {
    // Everything up to the last line feed is written as whole lines, and the rest is held. For
    // example, "a\nb" writes "a\n" and holds "b".
    size_t last = data.rfind('\n');
    if (last == std::string_view::npos)
      return hold(data);
    writeLines(data.substr(0, last + 1));
    hold(data.substr(last + 1));
  }
  // Ends the unfinished line, if any, with a line feed of its own.
  void flush() noexcept {
    // Clearing afterwards makes a second flush a no-op, so serverEnded can flush again after
    // finish.
    if (partial_.empty())
      return;
    writeWhole({prefix_, partial_, "\n"});
    partial_.clear();
  }

 private:
  // Writes `lines`, each ended by a line feed, the first after the unfinished one; a few
  // hundred lines at a time, each batch in one write.
  void writeLines(std::string_view lines) noexcept {
    // A line takes two slots, or three for the first when a partial line is held. The batch is
    // written once count + 3 exceeds 512, so it never overflows and holds at most about 255 lines.
    std::array<std::string_view, 512> pieces;
    size_t count = 0;
    if (!partial_.empty()) {
      // lines always ends with a line feed, since take cuts it just after the last one, so this
      // find never misses. The held part and the rest of its line share a single prefix.
      size_t end = lines.find('\n') + 1;
      pieces[count++] = prefix_;
      pieces[count++] = partial_;
      pieces[count++] = lines.substr(0, end);
      lines.remove_prefix(end);
    }
    while (!lines.empty()) {
      size_t end = lines.find('\n') + 1;
      pieces[count++] = prefix_;
      pieces[count++] = lines.substr(0, end);
      lines.remove_prefix(end);
      if (count + 3 > pieces.size()) {
        writeWhole(std::span(pieces.data(), count));
        count = 0;
      }
    }
    if (count > 0)
      writeWhole(std::span(pieces.data(), count));
    // The held part went out with the first line and must not be written again.
    partial_.clear();
  }
  void hold(std::string_view data) noexcept {
    if (data.empty())
      return;
    // Held text stays within kLongestHeldLine. For example, 60 KiB held plus 10 KiB more is
    // written at once, prefixed and with a line feed added.
    if (partial_.size() + data.size() <= kLongestHeldLine) {
      try {
        partial_.append(data);
        return;
      } catch (...) {
        // No room to hold it: it goes out as a line of its own, as a line too long would.
      }
    }
    writeWhole({prefix_, partial_, data, "\n"});
    partial_.clear();
  }
  // Exceptions from the write are dropped so that take and flush can stay noexcept.
  void writeWhole(std::span<const std::string_view> pieces) noexcept {
    try {
      out_.write(pieces);
    } catch (...) {
    }
  }
  void writeWhole(std::initializer_list<std::string_view> pieces) noexcept {
    writeWhole(std::span(pieces.begin(), pieces.size()));
  }

  base::Output& out_;
  std::string prefix_;
  std::string partial_;
};

class LineOutput final : public ServerOutput {
 public:
  LineOutput(base::Output& out, base::Output& err, std::string outPrefix, std::string errPrefix)
      : out_(out, std::move(outPrefix)), err_(err, std::move(errPrefix)) {}
  void take(base::Stream stream, std::string_view data) noexcept override {
    (stream == base::Stream::Stderr ? err_ : out_).take(data);
  }
  // Held partial lines are flushed before the status is decided, so a last line without a line
  // feed is out before the result is reported.
  base::Status finish(const base::CommandEnd& end) override {
    flush();
    if (end.status || !end.sent)
      return end.status;
    return base::Error::wrap("command execution failed", end.status.error());
  }
  void flush() noexcept {
    out_.flush();
    err_.flush();
  }

 private:
  LineStream out_;
  LineStream err_;
};

class LinesReporter final : public Reporter {
 public:
  LinesReporter(base::Output& out, base::Output& err, LineStyle style)
      : out_(out), err_(err), style_(style) {}

  void runStarted(const config::Config&, size_t) override {}
  void actionSkipped(const config::Action& action) override {
    err_.write(
        fmt::format("⏭ Skipping action {}: the selection leaves it no server\n", action.Name));
  }
  void actionStarted(const config::Action& action) override {
    err_.write(fmt::format("⚡ Executing action: {}\n", action.Name));
  }
  // Reset for each action, so padding follows only the servers chosen for it.
  void serversChosen(const config::Action&, std::span<const config::Server* const> servers,
                     bool) override {
    width_ = 0;
    for (const config::Server* server : servers)
      width_ = std::max(width_, server->Name.size());
  }
  void serverConnecting(const config::Server&) override {}
  // Both prefixes are built once per server and copied into its two streams.
  std::unique_ptr<ServerOutput> output(const config::Server& server) override {
    return std::make_unique<LineOutput>(out_, err_, prefix(server.Name, style_.colorOut),
                                        prefix(server.Name, style_.colorErr));
  }
  void serverEnded(ServerResult result, std::unique_ptr<ServerOutput> output) override {
    // The flush puts any last line before the failure message. The cast relies on output() making
    // only LineOutput.
    if (output)
      static_cast<LineOutput&>(*output).flush();
    const std::string& name = result.server->Name;
    switch (result.outcome) {
      case Outcome::Ok:
        return;
      case Outcome::Failed:
      case Outcome::Unreachable:
      case Outcome::Timeout:
        // Failed, unreachable and timed-out results must carry an error, which supplies the pieces
        // between a red head and the line end.
        return message(result.error->pieces(red("❌ "), end()));
      case Outcome::Interrupted:
        return message({red(result.connected ? "⛔ Interrupted while running on "
                                             : "⛔ Interrupted while connecting to "),
                        name, end()});
      case Outcome::NotStarted:
        return message({red("⛔ Not started on "), name, end()});
    }
  }
  void actionEnded(const config::Action&) override {}
  void runEnded(const base::Status& status) override {
    // Failures were already reported per server, so only success gets a closing line.
    if (status)
      err_.write("✅ All actions completed successfully!\n");
  }
  base::Status status() const override { return out_.status(); }

 private:
  std::string prefix(const std::string& name, bool color) const {
    // min keeps the subtraction from underflowing for a name longer than width_. For example,
    // width 6 and name "web" give three spaces, placed after the colour reset and before the
    // colon.
    std::string padding(style_.padNames ? width_ - std::min(width_, name.size()) : 0, ' ');
    if (color)
      return fmt::format("{}{}{}{}: ", kCyan, name, kReset, padding);
    return fmt::format("{}{}: ", name, padding);
  }
  // The head of a failure line, red when standard error is coloured; the colour ends with
  // the line.
  std::string red(std::string_view head) const {
    return style_.colorErr ? fmt::format("{}{}", kRed, head) : std::string(head);
  }
  // The reset is part of the line end, so the red from red() stops before the line feed.
  std::string_view end() const { return style_.colorErr ? "\x1b[0m\n" : "\n"; }
  void message(const std::vector<std::string_view>& pieces) { err_.write(pieces); }
  void message(std::initializer_list<std::string_view> pieces) { err_.write(pieces); }

  base::Output& out_;
  base::Output& err_;
  LineStyle style_;
  size_t width_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> linesReporter(base::Output& out, base::Output& err, LineStyle style) {
  return std::make_unique<LinesReporter>(out, err, style);
}

}  // namespace execution
