// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "base/output.hpp"

namespace execution {

/// Every line of `output` indented by four blanks and ended by one line feed; a carriage
/// return before a line feed or at the very end is dropped; empty input gives "".
std::string indentOutput(std::string_view output);

/// Writes `head`, indentOutput(output) and `tail` to `out` as one text; the lines go out as
/// views into `output` in batches of bounded size, so a large output is never copied.
void writeIndented(base::Output& out, std::string_view head, std::string_view output,
                   std::string_view tail);

}  // namespace execution
