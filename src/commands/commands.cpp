// SPDX-License-Identifier: Apache-2.0
#include "commands/commands.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/process.hpp"
#include "commands/passphrases.hpp"
#include "commands/ssh_config_servers.hpp"
#include "execution/dry_run.hpp"
#include "execution/execute.hpp"
#include "execution/failed_list.hpp"
#include "execution/grouped_reporter.hpp"
#include "execution/json_reporter.hpp"
#include "execution/lines_reporter.hpp"
#include "execution/outcomes.hpp"
#include "execution/plan.hpp"
#include "execution/ssh_connector.hpp"
#include "execution/text_reporter.hpp"
#include "ssh/messages.hpp"
#include "ssh/ssh_client.hpp"

namespace commands {

std::string configFile;
bool parallel = false;
int64_t timeout = 30;
bool acceptNewHostKeys = false;
std::string sshConfigFile;

std::string outputMode = "text";
std::string color = "auto";
std::string failedFile;

namespace {

execution::Selection selection;  // -a, --skip-action, -l, -x
std::string adHocCommand;        // --command
std::string adHocScript;         // --script
bool dryRun = false;             // -n, --dry-run
std::string exitCodes;           // --exit-codes
int64_t fanout = 0;              // -f, --fanout
std::string maxFailures;         // --max-failures N or P%; empty: today's rules
bool stoppedByFailures = false;  // the run ended because --max-failures was passed

// How the servers of the run failed, for --exit-codes; `started` once the run may connect, so
// that an error before it is one of usage or configuration.
execution::RunOutcomes outcomes;
bool started = false;

// The path that names standard input instead of a file.
constexpr std::string_view kStandardInputPath = "-";

// The whole of standard input, up to the limit on a configuration file.
base::Result<std::string> readStandardInput() {
  std::string text;
  char buffer[65536];
  while (size_t got = std::fread(buffer, 1, sizeof buffer, stdin)) {
    if (text.size() + got > config::maxConfigBytes())
      return base::Error(
          fmt::format("read standard input: larger than {} bytes", config::maxConfigBytes()));
    text.append(buffer, got);
  }
  if (std::ferror(stdin))
    return base::Error("read standard input: read error");
  return text;
}

// What --ssh-config alone names; a missing file of that name is no error.
constexpr const char* kDefaultSshConfig = "~/.ssh/config";

// Reads the user's ssh_config, when asked to, and completes the servers from it.
base::Status applySshConfig(config::Config& config, base::Output& err) {
  auto home = base::homeDirectory();
  const ssh_config::Local local{home ? *home : "", base::userName()};
  const bool named = sshConfigFile != kDefaultSshConfig;
  const std::string path = named ? base::expandHome(sshConfigFile)
                                 : base::joinPath(base::joinPath(local.home, ".ssh"), "config");
  auto sshConfig = ssh_config::SshConfig::read(path, named, local);
  if (!sshConfig)
    return sshConfig.error();
  if ((*sshConfig)->weakensHostKeyChecking()) {
    err.write(fmt::format(
        "Warning: {}: StrictHostKeyChecking no, off or accept-new is not obeyed; host keys are "
        "still checked against known_hosts (see --accept-new-host-keys)\n",
        path));
  }
  completeServers(config, **sshConfig, local);
  return base::Status::success();
}

// The configuration read from standard input, as parseConfig() reads a file.
base::Result<config::Config> parseStandardInput(const config::ParseOptions& options) {
  auto text = readStandardInput();
  if (!text)
    return text.error();
  return config::parseConfigText(std::move(*text), std::string(kStandardInputPath), options);
}

// The steps every handler starts with: resolve the path, check it exists, load it.
base::Result<config::Config> loadConfig(const std::vector<std::string>& args,
                                        std::string_view wrapText, base::Output& err) {
  if (!args.empty())
    configFile = args.front();
  if (configFile.empty())
    return base::Error("config file is required");
  const config::ParseOptions options{.sshConfig = !sshConfigFile.empty()};
  if (configFile != kStandardInputPath && base::fileMissing(configFile))
    return base::Error(fmt::format("config file {} does not exist", configFile));
  auto loaded = configFile == kStandardInputPath ? parseStandardInput(options)
                                                 : config::parseConfig(configFile, options);
  if (!loaded)
    return base::Error::wrap(wrapText, loaded.error());
  if (options.sshConfig) {
    if (auto st = applySshConfig(*loaded, err); !st)
      return base::Error::wrap(wrapText, st.error());
  }
  return loaded;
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
                              const execution::Plan& plan, const execution::RunOptions& options,
                              bool timeoutGiven) {
  auto unlocked = askPassphrases(config);
  if (!unlocked)
    return unlocked.error();
  execution::SshOptions ssh;
  ssh.timeoutGiven = timeoutGiven;
  base::Output& err = command.err();
  if (acceptNewHostKeys)
    ssh.acceptNewHostKeys = [&err](std::string_view notice) { err.write(notice); };
  auto connector = execution::sshConnector(config, std::move(unlocked.value()), std::move(ssh));
  execution::CountingConnector counting(*connector, outcomes, [](const base::CommandEnd& end) {
    return ssh::combinedExitStatus({end.exitStatus, end.signal, ""});
  });
  auto reporter = reporterFor(command);
  execution::FailedList failed(*reporter, plan);
  base::Status status = base::Status::success();
  if (options.maxFailures) {
    execution::FailureStop stop(failed, *options.maxFailures, maxFailures);
    execution::RunOptions stopping = options;
    stopping.failureStop = &stop;
    status = execution::executePlan(plan, stopping, counting, stop);
    stoppedByFailures = stop.stopped() && base::interruptSignal() == 0;
  } else {
    status = execution::executePlan(plan, options, counting, failed);
  }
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

// --command or --script: the file's actions give way to one action, named "ad-hoc", on every
// server of the file.
base::Status replaceWithAdHoc(config::Config& config) {
  if (adHocCommand.empty() && adHocScript.empty())
    return base::Status::success();
  if (!adHocCommand.empty() && !adHocScript.empty())
    return base::Error("--command and --script cannot be used together");
  if (!selection.actions.empty() || !selection.skipActions.empty())
    return base::Error("--action and --skip-action cannot be used with --command or --script");
  config::Action adHoc;
  adHoc.Name = "ad-hoc";
  adHoc.Command = adHocCommand;
  adHoc.Script = adHocScript;
  config.Actions.clear();
  config.Actions.push_back(std::move(adHoc));
  return base::Status::success();
}

// The servers the plan targets, each once.
size_t targetedServers(const execution::Plan& plan) {
  std::unordered_set<const config::Server*> targeted;
  for (const execution::PlannedAction& planned : plan.actions)
    if (!planned.leftWithoutServers && planned.servers)
      targeted.insert(planned.servers->begin(), planned.servers->end());
  return targeted.size();
}

// --max-failures as a number of servers: N, or P% of the servers targeted, rounded down.
base::Result<std::optional<size_t>> failureLimit(const execution::Plan& plan) {
  if (maxFailures.empty())
    return std::optional<size_t>{};
  std::string_view text = maxFailures;
  bool percent = text.ends_with('%');
  if (percent)
    text.remove_suffix(1);
  size_t value = 0;
  bool digits = !text.empty() && text.size() <= 9;
  for (char c : text) {
    digits = digits && c >= '0' && c <= '9';
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (!digits || (percent && value > 100))
    return base::Error(fmt::format(
        "--max-failures must be a number of servers or a percentage from 0% to 100%, not {}",
        maxFailures));
  if (percent)
    value = targetedServers(plan) * value / 100;
  return std::optional<size_t>{value};
}

base::Status runExecute(cli::Command& command, const std::vector<std::string>& args) {
  auto loaded = loadConfig(args, "failed to parse config", command.err());
  if (!loaded)
    return loaded.error();
  if (base::Status adHoc = replaceWithAdHoc(*loaded); !adHoc)
    return adHoc;
  auto plan = execution::planRun(*loaded, selection);
  if (!plan)
    return plan.error();
  if (fanout < 0)
    return base::Error(fmt::format("--fanout must be 0 or more, not {}", fanout));
  auto limit = failureLimit(*plan);
  if (!limit)
    return limit.error();
  execution::RunOptions options{.parallel = parallel,
                                .timeout = timeout,
                                .fanout = static_cast<size_t>(fanout),
                                .maxFailures = *limit};
  if (dryRun)
    return execution::printPlan(*loaded, *plan, options, ssh::kMaxScriptBytes, command.out());
  base::installInterruptHandlers();
  started = true;
  const cli::Flag* timeoutFlag = command.findFlag("timeout");
  const bool timeoutGiven = timeoutFlag != nullptr && timeoutFlag->changed;
  base::Status status = unlockAndExecute(command, *loaded, *plan, options, timeoutGiven);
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

// What a run under the selection touches: the actions it runs and their servers, each in
// file order; a listing of it shows only what would run.
config::Config selectedPart(const config::Config& config, const execution::Plan& plan) {
  std::unordered_set<const config::Server*> used;
  config::Config part;
  for (const execution::PlannedAction& planned : plan.actions) {
    if (planned.leftWithoutServers)
      continue;
    part.Actions.push_back(*planned.action);
    used.insert(planned.servers->begin(), planned.servers->end());
  }
  for (const config::Server& server : config.Servers)
    if (used.contains(&server))
      part.Servers.push_back(server);
  return part;
}

base::Status runValidate(cli::Command& command, const std::vector<std::string>& args) {
  auto loaded = loadConfig(args, "validation failed", command.err());
  if (!loaded)
    return loaded.error();
  if (auto plan = execution::planRun(*loaded, selection); !plan)
    return plan.error();
  printValidationReport(command.out(), configFile, *loaded);
  return base::Status::success();
}

base::Status runList(cli::Command& command, const std::vector<std::string>& args) {
  auto loaded = loadConfig(args, "failed to parse config", command.err());
  if (!loaded)
    return loaded.error();
  if (!selection.any()) {
    printListing(command.out(), *loaded);
    return base::Status::success();
  }
  auto plan = execution::planRun(*loaded, selection);
  if (!plan)
    return plan.error();
  printListing(command.out(), selectedPart(*loaded, *plan));
  return base::Status::success();
}

// The selection flags, the same on execute, validate and list.
void addSelectionFlags(cli::Command& command) {
  command.addListFlag(selection.actions, "action", 'a',
                      "Run only these actions: names or globs, comma-separated");
  command.addListFlag(selection.skipActions, "skip-action", 0,
                      "Leave out these actions: names or globs, comma-separated");
  command.addListFlag(selection.limit, "limit", 'l',
                      "Run only on these servers: names, globs, ranges (web[01-20]),\n"
                      "tag:KEY, tag:KEY=VALUE, @FILE; a leading ! excludes, & intersects");
  command.addListFlag(selection.exclude, "exclude", 'x',
                      "Leave out these servers (patterns as for --limit)");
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
  executeCmd.addBoolFlag(acceptNewHostKeys, "accept-new-host-keys", 0, false,
                         "Trust and record the keys of servers known_hosts has no line for");
  // Each command binds the one variable: only one runs.
  constexpr const char* kSshConfigHelp =
      "Take host settings from ssh_config (alone: ~/.ssh/config)";
  executeCmd.addOptionalValueFlag(sshConfigFile, "ssh-config", 0, kDefaultSshConfig,
                                  kSshConfigHelp);
  addSelectionFlags(executeCmd);
  executeCmd.addStringFlag(adHocCommand, "command", 0, "",
                           "Run this command on the file's servers instead of its actions");
  executeCmd.addStringFlag(adHocScript, "script", 0, "",
                           "Run this local script on the file's servers instead of its actions");
  executeCmd.addBoolFlag(dryRun, "dry-run", 'n', false,
                         "Print what would run, connecting to nothing");
  executeCmd.addIntFlag(fanout, "fanout", 'f', 0,
                        "Most servers in flight at once in a parallel action (0: no limit)");
  executeCmd.addStringFlag(maxFailures, "max-failures", 0, "",
                           "Start nothing more once more than N servers (or P% of them)\n"
                           "have failed; 0 stops at the first failure");
  executeCmd.addChoiceFlag(exitCodes, "exit-codes", 0, {"simple", "detailed", "max"}, "simple",
                           "Exit status: simple (0 or 1), detailed (by kind of failure),\n"
                           "or max (the largest remote exit status)");
  executeCmd.addChoiceFlag(outputMode, "output", 'o', {"text", "lines", "grouped", "json"}, "text",
                           "How the run is shown");
  executeCmd.addChoiceFlag(color, "color", 0, {"auto", "always", "never"}, "auto",
                           "Colour the lines and grouped output");
  executeCmd.addStringFlag(failedFile, "failed-file", 0, "",
                           "Write the servers that did not succeed to this file, one a line");

  validateCmd.maxArgs = 1;
  validateCmd.run = runValidate;
  validateCmd.addStringFlag(configFile, "config", 'c', "", "Configuration file path");
  validateCmd.addOptionalValueFlag(sshConfigFile, "ssh-config", 0, kDefaultSshConfig,
                                   kSshConfigHelp);
  addSelectionFlags(validateCmd);

  listCmd.maxArgs = 1;
  listCmd.run = runList;
  listCmd.addStringFlag(configFile, "config", 'c', "", "Configuration file path");
  listCmd.addOptionalValueFlag(sshConfigFile, "ssh-config", 0, kDefaultSshConfig, kSshConfigHelp);
  addSelectionFlags(listCmd);

  root.addCommand(executeCmd);
  root.addCommand(validateCmd);
  root.addCommand(listCmd);
}

int exitStatus(int simple) {
  if (simple == 0 || base::interruptSignal() != 0 || exitCodes == "simple")
    return simple;
  if (exitCodes == "detailed") {
    if (!started)
      return 2;  // usage, configuration or selection
    if (stoppedByFailures)
      return 5;
    return outcomes.unreachable > 0 ? 3 : 1;
  }
  // max: as pdsh -S and clush -S, the largest remote status, 255 for a server not reached.
  uint32_t largest = outcomes.largestStatus;
  return started && largest > 0 ? static_cast<int>(largest) : simple;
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
    // ssh_config's jump hosts are shown; a server block's own jump never was.
    const std::string route = server.Hops.empty() ? "" : config::routeOf(server);
    if (route.empty())
      out.write(
          fmt::format("  - {} ({}@{}:{})\n", server.Name, server.User, server.Host, server.Port));
    else
      out.write(fmt::format("  - {} ({}@{}:{} via {})\n", server.Name, server.User, server.Host,
                            server.Port, route));
  }
  out.write("\n\u26A1 Actions:\n");
  for (const auto& action : config.Actions)
    out.write(fmt::format("  - {}: {}\n", action.Name, action.Description));
}

}  // namespace commands
