#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace execution {

/// Every line of `output` indented by four blanks and ended by one line feed; a carriage
/// return before a line feed or at the very end is dropped; empty input gives "".
std::string indentOutput(std::string_view output);

/// Appends to `pieces` the text indentOutput(output) gives, as views into `output` and into
/// constant text, so a large output is never copied; the views live as long as `output`.
void appendIndentedPieces(std::string_view output, std::vector<std::string_view>& pieces);

}  // namespace execution
