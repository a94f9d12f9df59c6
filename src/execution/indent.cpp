#include "execution/indent.hpp"

namespace execution {
namespace {

constexpr std::string_view kIndent = "    ";
constexpr std::string_view kLineFeed = "\n";

// Hands the indented text of `output` to `sink` piece by piece; the one place that knows
// the line rules. A line that keeps its own line feed goes out with it, saving a piece.
template <class Sink>
void forEachIndentedPiece(std::string_view output, Sink&& sink) {
  while (!output.empty()) {
    size_t end = output.find('\n');
    bool terminated = end != std::string_view::npos;
    std::string_view line = output.substr(0, end);
    std::string_view withLineFeed = output.substr(0, terminated ? end + 1 : end);
    output.remove_prefix(terminated ? end + 1 : output.size());
    sink(kIndent);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    } else if (terminated) {
      sink(withLineFeed);
      continue;
    }
    sink(line);
    sink(kLineFeed);
  }
}

}  // namespace

std::string indentOutput(std::string_view output) {
  std::string indented;
  if (output.empty())
    return indented;
  indented.reserve(output.size() + output.size() / 8 + 8);
  forEachIndentedPiece(output, [&](std::string_view piece) { indented.append(piece); });
  return indented;
}

void appendIndentedPieces(std::string_view output, std::vector<std::string_view>& pieces) {
  forEachIndentedPiece(output, [&](std::string_view piece) { pieces.push_back(piece); });
}

}  // namespace execution
