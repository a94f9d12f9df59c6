// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/output.hpp"
#include "execution/lines_reporter.hpp"
#include "execution/reporter.hpp"

namespace execution {

/// At the end of each action, the servers whose output, exit status and failure are the same
/// are shown once on `out`, under a header that names them compactly and counts them; this
/// program's own messages go to `err`. Output is held until then, within the run's output
/// budget.
std::unique_ptr<Reporter> groupedReporter(base::Output& out, base::Output& err, LineStyle style);

/// `names` folded as "web[01-03,05]": names that differ only in a number at their end share
/// their prefix and a list of ranges; a name alone keeps its form; groups are joined by ",".
std::string compactNames(std::span<const std::string_view> names);

}  // namespace execution
