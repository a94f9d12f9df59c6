// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>

#include "base/error.hpp"
#include "base/output.hpp"
#include "execution/reporter.hpp"

namespace execution {

/// Why the run must start no further server or action: the interrupt, else a failed write to
/// `out`; nothing while it may go on.
std::optional<base::Error> stopReason(const base::Output& out);
/// The same for a run that reports to `reporter`, whose writes may fail.
std::optional<base::Error> stopReason(const Reporter& reporter);

/// True once SIGINT or SIGTERM arrived; a connection call that fails after it was cut off.
bool interrupted();

}  // namespace execution
