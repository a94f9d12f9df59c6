// SPDX-License-Identifier: Apache-2.0
#include "commands/commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/process.hpp"
#include "commands/passphrases.hpp"
#include "commands/ssh_config_servers.hpp"
#include "execution/execute.hpp"
#include "execution/ssh_connector.hpp"

namespace commands {

std::string configFile;
bool parallel = false;
int64_t timeout = 30;
bool acceptNewHostKeys = false;
std::string sshConfigFile;

namespace {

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

// The steps every handler starts with: resolve the path, check it exists, load it.
base::Result<config::Config> loadConfig(const std::vector<std::string>& args,
                                        std::string_view wrapText, base::Output& err) {
  if (!args.empty())
    configFile = args.front();
  if (configFile.empty())
    return base::Error("config file is required");
  if (base::fileMissing(configFile))
    return base::Error(fmt::format("config file {} does not exist", configFile));
  const config::ParseOptions options{.sshConfig = !sshConfigFile.empty()};
  auto loaded = config::parseConfig(configFile, options);
  if (!loaded)
    return base::Error::wrap(wrapText, loaded.error());
  if (options.sshConfig) {
    if (auto st = applySshConfig(*loaded, err); !st)
      return base::Error::wrap(wrapText, st.error());
  }
  return loaded;
}

// Asks for the passphrases of the protected key files the run will use, before the first
// action starts, so that no prompt mixes with an action's output; then runs the actions.
base::Status unlockAndExecute(const config::Config& config, const execution::RunOptions& options,
                              base::Output& out, base::Output& err, bool timeoutGiven) {
  auto unlocked = askPassphrases(config);
  if (!unlocked)
    return unlocked.error();
  execution::SshOptions ssh;
  ssh.timeoutGiven = timeoutGiven;
  if (acceptNewHostKeys)
    ssh.acceptNewHostKeys = [&err](std::string_view notice) { err.write(notice); };
  auto connector = execution::sshConnector(config, std::move(unlocked.value()), std::move(ssh));
  return execution::executeConfig(config, options, *connector, out);
}

base::Status runExecute(cli::Command& command, const std::vector<std::string>& args) {
  auto loaded = loadConfig(args, "failed to parse config", command.err());
  if (!loaded)
    return loaded.error();
  execution::RunOptions options{.parallel = parallel, .timeout = timeout};
  const cli::Flag* timeoutFlag = command.findFlag("timeout");
  const bool timeoutGiven = timeoutFlag != nullptr && timeoutFlag->changed;
  base::installInterruptHandlers();
  base::Status status =
      unlockAndExecute(*loaded, options, command.out(), command.err(), timeoutGiven);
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
  auto loaded = loadConfig(args, "validation failed", command.err());
  if (!loaded)
    return loaded.error();
  printValidationReport(command.out(), configFile, *loaded);
  return base::Status::success();
}

base::Status runList(cli::Command& command, const std::vector<std::string>& args) {
  auto loaded = loadConfig(args, "failed to parse config", command.err());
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
  executeCmd.addBoolFlag(acceptNewHostKeys, "accept-new-host-keys", 0, false,
                         "Trust and record the keys of servers known_hosts has no line for");
  // Each command binds the one variable: only one runs.
  constexpr const char* kSshConfigHelp =
      "Take host settings from ssh_config (alone: ~/.ssh/config)";
  executeCmd.addOptionalValueFlag(sshConfigFile, "ssh-config", 0, kDefaultSshConfig,
                                  kSshConfigHelp);

  validateCmd.maxArgs = 1;
  validateCmd.run = runValidate;
  validateCmd.addStringFlag(configFile, "config", 'c', "", "Configuration file path");
  validateCmd.addOptionalValueFlag(sshConfigFile, "ssh-config", 0, kDefaultSshConfig,
                                   kSshConfigHelp);

  listCmd.maxArgs = 1;
  listCmd.run = runList;
  listCmd.addStringFlag(configFile, "config", 'c', "", "Configuration file path");
  listCmd.addOptionalValueFlag(sshConfigFile, "ssh-config", 0, kDefaultSshConfig, kSshConfigHelp);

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
