// SPDX-License-Identifier: Apache-2.0
#include "execution/indent.hpp"

#include <vector>

namespace execution {
namespace {

constexpr std::string_view kIndent = "    ";
constexpr std::string_view kLineFeed = "\n";

// Pieces per batch of writeIndented: enough to make each writev worth it, few enough that
// the list stays small whatever the number of lines.
constexpr size_t kBatchPieces = 1024;

// Takes the first line off `rest` (not empty) and hands its indented text to `sink` in
// pieces; the one place that knows the line rules. A line that keeps its own line feed goes
// out together with it, saving a piece.
template <class Sink>
void takeIndentedLine(std::string_view& rest, Sink&& sink) {
  size_t end = rest.find('\n');
  bool terminated = end != std::string_view::npos;
  std::string_view line = rest.substr(0, end);
  std::string_view withLineFeed = rest.substr(0, terminated ? end + 1 : end);
  rest.remove_prefix(terminated ? end + 1 : rest.size());
  sink(kIndent);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  } else if (terminated) {
    sink(withLineFeed);
    return;
  }
  sink(line);
  sink(kLineFeed);
}

}  // namespace

std::string indentOutput(std::string_view output) {
  std::string indented;
  if (output.empty())
    return indented;
  indented.reserve(output.size() + output.size() / 8 + 8);
  while (!output.empty())
    takeIndentedLine(output, [&](std::string_view piece) { indented.append(piece); });
  return indented;
}

void writeIndented(base::Output& out, std::string_view head, std::string_view output,
                   std::string_view tail) {
  std::vector<std::string_view> batch;
  batch.reserve(kBatchPieces + 4);  // a line adds at most three pieces past the limit
  bool headDone = false;
  bool tailDone = false;
  out.writeBatches([&]() -> std::span<const std::string_view> {
    batch.clear();
    if (!headDone) {
      batch.push_back(head);
      headDone = true;
    }
    while (!output.empty() && batch.size() < kBatchPieces)
      takeIndentedLine(output, [&](std::string_view piece) { batch.push_back(piece); });
    if (output.empty() && !tailDone) {
      batch.push_back(tail);
      tailDone = true;
    }
    return batch;
  });
}

}  // namespace execution
