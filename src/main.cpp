#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "base/output.hpp"
#include "cli/command.hpp"
#include "cli/dispatch.hpp"
#include "commands/commands.hpp"

namespace {

// A parallel action opens one connection per server; let it use every descriptor the system
// allows rather than the usual soft limit of 1024.
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output or a dropped connection must surface as a write error, not end
  // the process.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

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
  commands::attachCommands(rootCmd);

  std::vector<std::string> args(argv + 1, argv + argc);
  base::Status status = cli::dispatch(rootCmd, args, base::standardOutput(), base::standardError());
  if (!status) {
    base::standardError().write("Error: " + status.error().message() + "\n");
    return 1;
  }
  return 0;
}
