// SPDX-License-Identifier: Apache-2.0
#include "commands/commands.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "commands/passphrases.hpp"
#include "execution/execute.hpp"
#include "execution/failed_list.hpp"
#include "execution/grouped_reporter.hpp"
#include "execution/json_reporter.hpp"
#include "execution/lines_reporter.hpp"
#include "execution/ssh_connector.hpp"
#include "execution/text_reporter.hpp"

namespace commands {

std::string configFile;
bool parallel = false;
int64_t timeout = 30;
std::string outputMode = "text";
std::string color = "auto";
std::string failedFile;

namespace {

// The steps every handler starts with: resolve the path, check it exists, load it.
base::Result<config::Config> loadConfig(const std::vector<std::string>& args,
                                        std::string_view wrapText) {
  if (!args.empty())
    configFile = args.front();
  if (configFile.empty())
    return base::Error("config file is required");
  if (base::fileMissing(configFile))
    return base::Error(fmt::format("config file {} does not exist", configFile));
  auto loaded = config::parseConfig(configFile);
  if (!loaded)
    return base::Error::wrap(wrapText, loaded.error());
  return loaded;
}

// `value` when it is one of `allowed`, else the flag's error.
base::Status checkChoice(std::string_view flag, const std::string& value,
                         std::initializer_list<std::string_view> allowed) {
  for (std::string_view choice : allowed)
    if (value == choice)
      return base::Status::success();
  std::string list;
  for (std::string_view choice : allowed)
    list += list.empty() ? std::string(choice) : fmt::format(", {}", choice);
  return base::Error(
      fmt::format("invalid argument \"{}\" for \"{}\" flag: must be one of {}", value, flag, list));
}

// Whether the report on `fd` is coloured: --color always or never, or with auto, when `fd` is a
// terminal, TERM is not "dumb" and NO_COLOR is unset or empty.
bool colorFor(base::Output& stream, int fd) {
  bool standard = &stream == &base::standardOutput() || &stream == &base::standardError();
  if (color == "never")
    return false;
  if (color == "always")
    return !standard || !base::isTerminal(fd) || base::enableColor(fd);
  if (!standard || !base::isTerminal(fd))
    return false;
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  if ((noColor != nullptr && *noColor != '\0') ||
      (term != nullptr && std::string_view(term) == "dumb"))
    return false;
  return base::enableColor(fd);
}

// The reporter of the mode --output names.
std::unique_ptr<execution::Reporter> reporterFor(cli::Command& command) {
  base::Output& out = command.out();
  base::Output& err = command.err();
  if (outputMode == "lines") {
    execution::LineStyle style;
    style.padNames = &out == &base::standardOutput() && base::isTerminal(1);
    style.colorOut = colorFor(out, 1);
    style.colorErr = colorFor(err, 2);
    return execution::linesReporter(out, err, style);
  }
  if (outputMode == "grouped") {
    execution::LineStyle style;
    style.colorOut = colorFor(out, 1);
    style.colorErr = colorFor(err, 2);
    return execution::groupedReporter(out, err, style);
  }
  if (outputMode == "json")
    return execution::jsonReporter(out, command.root().version, configFile);
  return execution::textReporter(out);
}

// Asks for the passphrases of the protected key files the run will use, before the first
// action starts, so that no prompt mixes with an action's output; then runs the actions and
// writes the list of the servers that did not succeed when one is asked for.
base::Status unlockAndExecute(cli::Command& command, const config::Config& config,
                              const execution::RunOptions& options) {
  auto unlocked = askPassphrases(config);
  if (!unlocked)
    return unlocked.error();
  auto connector = execution::sshConnector(config, std::move(unlocked.value()));
  auto reporter = reporterFor(command);
  execution::FailedList failed(*reporter);
  base::Status status = execution::executeConfig(config, options, *connector, failed);
  if (failedFile.empty())
    return status;
  std::string list;
  for (const std::string& name : failed.names())
    list += name + "\n";
  base::Status written = base::writeFileAtomically(failedFile, list);
  if (!written && status)
    return base::Error::wrap("failed to write the list of failed servers", written.error());
  if (!written)
    command.err().write(
        written.error().pieces("Error: failed to write the list of failed servers: ", "\n"));
  return status;
}

base::Status runExecute(cli::Command& command, const std::vector<std::string>& args) {
  auto loaded = loadConfig(args, "failed to parse config");
  if (!loaded)
    return loaded.error();
  if (auto st = checkChoice("-o, --output", outputMode, {"text", "lines", "grouped", "json"}); !st)
    return st;
  if (auto st = checkChoice("--color", color, {"auto", "always", "never"}); !st)
    return st;
  execution::RunOptions options{.parallel = parallel, .timeout = timeout};
  base::installInterruptHandlers();
  base::Status status = unlockAndExecute(command, *loaded, options);
  // A run cut short by a signal or a closed standard output is no usage problem: it is told in
  // one line, the entry's for a closed output, and the entry picks the exit status.
  if (!status && base::interruptSignal() != 0) {
    command.err().write(status.error().pieces("Error: ", "\n"));
    return base::Status::success();
  }
  if (!status && !command.out().status())
    return base::Status::success();
  return status;
}

base::Status runValidate(cli::Command& command, const std::vector<std::string>& args) {
  auto loaded = loadConfig(args, "validation failed");
  if (!loaded)
    return loaded.error();
  printValidationReport(command.out(), configFile, *loaded);
  return base::Status::success();
}

base::Status runList(cli::Command& command, const std::vector<std::string>& args) {
  auto loaded = loadConfig(args, "failed to parse config");
  if (!loaded)
    return loaded.error();
  printListing(command.out(), *loaded);
  return base::Status::success();
}

cli::Command executeCmd;
cli::Command validateCmd;
cli::Command listCmd;

void describe(cli::Command& command, std::string use, std::string shortDescription,
              std::string longDescription) {
  command.use = std::move(use);
  command.shortDescription = std::move(shortDescription);
  command.longDescription = std::move(longDescription);
}

}  // namespace

void attachCommands(cli::Command& root) {
  describe(executeCmd, "execute [config-file]", "Execute actions from HCL2 configuration file",
           "Execute actions defined in an HCL2 configuration file on remote servers via SSH");
  describe(validateCmd, "validate [config-file]", "Validate HCL2 configuration file",
           "Validate the syntax and structure of an HCL2 configuration file");
  describe(listCmd, "list [config-file]", "List servers and actions from configuration file",
           "Display all servers and actions defined in an HCL2 configuration file");

  executeCmd.maxArgs = 1;
  executeCmd.run = runExecute;
  executeCmd.addBoolFlag(parallel, "parallel", 'p', false, "Execute actions in parallel");
  executeCmd.addIntFlag(timeout, "timeout", 't', 30, "SSH connection timeout in seconds");
  executeCmd.addStringFlag(outputMode, "output", 'o', "text",
                           "Output mode: text, lines, grouped or json");
  executeCmd.addStringFlag(color, "color", 0, "auto",
                           "Colour the lines and grouped output: auto, always or never");
  executeCmd.addStringFlag(failedFile, "failed-file", 0, "",
                           "Write the servers that did not succeed to this file, one a line");

  validateCmd.maxArgs = 1;
  validateCmd.run = runValidate;
  validateCmd.addStringFlag(configFile, "config", 'c', "", "Configuration file path");

  listCmd.maxArgs = 1;
  listCmd.run = runList;
  listCmd.addStringFlag(configFile, "config", 'c', "", "Configuration file path");

  root.addCommand(executeCmd);
  root.addCommand(validateCmd);
  root.addCommand(listCmd);
}

void printValidationReport(base::Output& out, const std::string& path,
                           const config::Config& config) {
  out.write(fmt::format("\u2705 Configuration file '{}' is valid\n", path));
  out.write(fmt::format("\U0001F4CA Found {} servers and {} actions\n", config.Servers.size(),
                        config.Actions.size()));
}

void printListing(base::Output& out, const config::Config& config) {
  out.write("\U0001F310 Servers:\n");
  for (const auto& server : config.Servers) {
    out.write(
        fmt::format("  - {} ({}@{}:{})\n", server.Name, server.User, server.Host, server.Port));
  }
  out.write("\n\u26A1 Actions:\n");
  for (const auto& action : config.Actions)
    out.write(fmt::format("  - {}: {}\n", action.Name, action.Description));
}

}  // namespace commands
