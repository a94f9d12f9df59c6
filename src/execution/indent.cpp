#include "execution/indent.hpp"

namespace execution {

std::string indentOutput(std::string_view output) {
  std::string indented;
  if (output.empty())
    return indented;
  indented.reserve(output.size() + output.size() / 8 + 8);
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    indented.append("    ").append(line).push_back('\n');
  }
  return indented;
}

}  // namespace execution
