// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "base/interrupt.hpp"
#include "base/output.hpp"
#include "base/process.hpp"
#include "cli/command.hpp"
#include "cli/dispatch.hpp"
#include "commands/commands.hpp"

namespace {

// Reports how the run ended and gives its exit status. A run cut short by a signal or by a
// closed standard output has printed what it gathered and comes back without an error, as it
// is no usage problem: it ends here with its own one-line report.
int finish(const base::Status& status) {
  base::Output& err = base::standardError();
  if (!status)
    err.write(status.error().pieces("Error: ", "\n"));
  if (int signal = base::interruptSignal(); signal != 0)
    return 128 + signal;
  if (!status)
    return 1;
  if (base::Status written = base::standardOutput().status(); !written) {
    err.write(written.error().pieces("Error: ", "\n"));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::prepareProcess();

  cli::Command rootCmd;
  rootCmd.use = "tolvar";
  rootCmd.shortDescription =
      "Tolvar is a SSH automation tool that runs actions from HCL2 configuration files";
  rootCmd.longDescription =
      "Tolvar is a powerful SSH automation tool that allows you to:\n"
      "- Connect to multiple servers via SSH\n"
      "- Execute commands and scripts from HCL2 configuration files\n"
      "- Manage server operations in a declarative way\n"
      "- Support for parallel execution and error handling";
  rootCmd.version = TOLVAR_VERSION;
  commands::attachCommands(rootCmd);

  std::vector<std::string> args = base::commandLineArguments(argc, argv);
  return commands::exitStatus(
      finish(cli::dispatch(rootCmd, args, base::standardOutput(), base::standardError())));
}
