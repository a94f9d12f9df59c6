// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

#include "base/output.hpp"
#include "cli/command.hpp"
#include "config/config.hpp"

namespace commands {

/// Flag values, written while the command line is parsed (and configFile by the first step of a
/// run handler) and only read afterwards.
extern std::string configFile;
extern bool parallel;
extern int64_t timeout;
extern std::string outputMode;
extern std::string color;
extern std::string failedFile;

/// The three subcommands with their flags and positional rule, attached to `root` in order.
void attachCommands(cli::Command& root);

/// The process's exit status, as --exit-codes asks, for a run that the entry's own rules give
/// `simple` (0, 1, or 128 + the signal that interrupted it).
int exitStatus(int simple);

/// "✅ Configuration file '…' is valid" and the counts.
void printValidationReport(base::Output& out, const std::string& path,
                           const config::Config& config);

/// The servers and actions, one line each, in file order.
void printListing(base::Output& out, const config::Config& config);

}  // namespace commands
