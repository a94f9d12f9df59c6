#pragma once

#include <string>
#include <string_view>

namespace execution {

/// Every line of `output` indented by four blanks and ended by one line feed; a carriage
/// return before a line feed or at the very end is dropped; empty input gives "".
std::string indentOutput(std::string_view output);

}  // namespace execution
