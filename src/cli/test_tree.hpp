#pragma once

// For tests: a command tree shaped like a small SSH tool's (root with execute, validate and
// list), with handlers that record what they were given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/output.hpp"
#include "cli/command.hpp"

namespace cli::testing {

struct TestTree {
  std::string configFile;
  bool parallel = false;
  int64_t timeout = 30;
  std::vector<std::string> calls;           // "name arg1 arg2" per handler call
  std::optional<std::string> handlerError;  // when set, handlers fail with it
  std::string handlerOutput;                // written to out() before a handler returns
  Command root, executeCmd, validateCmd, listCmd;

  TestTree() {
    root.use = "tolvar";
    root.shortDescription =
        "Tolvar is a SSH automation tool that runs actions from HCL2 configuration files";
    root.longDescription =
        "Tolvar is a powerful SSH automation tool that allows you to:\n"
        "- Connect to multiple servers via SSH\n"
        "- Execute commands and scripts from HCL2 configuration files\n"
        "- Manage server operations in a declarative way\n"
        "- Support for parallel execution and error handling";
    auto handler = [this](Command& command, const std::vector<std::string>& args) -> base::Status {
      std::string call = command.name();
      for (const std::string& arg : args)
        call += " " + arg;
      calls.push_back(call);
      if (!handlerOutput.empty())
        command.out().write(handlerOutput);
      if (handlerError)
        return base::Error(*handlerError);
      return base::Status::success();
    };
    executeCmd.use = "execute [config-file]";
    executeCmd.shortDescription = "Execute actions from HCL2 configuration file";
    executeCmd.longDescription =
        "Execute actions defined in an HCL2 configuration file on remote servers via SSH";
    executeCmd.maxArgs = 1;
    executeCmd.run = handler;
    executeCmd.addBoolFlag(parallel, "parallel", 'p', false, "Execute actions in parallel");
    executeCmd.addIntFlag(timeout, "timeout", 't', 30, "SSH connection timeout in seconds");

    validateCmd.use = "validate [config-file]";
    validateCmd.shortDescription = "Validate HCL2 configuration file";
    validateCmd.longDescription = "Validate the syntax and structure of an HCL2 configuration file";
    validateCmd.maxArgs = 1;
    validateCmd.run = handler;
    validateCmd.addStringFlag(configFile, "config", 'c', "", "Configuration file path");

    listCmd.use = "list [config-file]";
    listCmd.shortDescription = "List servers and actions from configuration file";
    listCmd.longDescription =
        "Display all servers and actions defined in an HCL2 configuration file";
    listCmd.maxArgs = 1;
    listCmd.run = handler;
    listCmd.addStringFlag(configFile, "config", 'c', "", "Configuration file path");

    root.addCommand(executeCmd);
    root.addCommand(validateCmd);
    root.addCommand(listCmd);
  }
};

/// What one run of a tree wrote and returned.
struct RunResult {
  std::string out;
  std::string err;
  std::optional<std::string> error;  // the returned error's message
};

inline RunResult runTree(Command& root, const std::vector<std::string>& args) {
  base::StringOutput out;
  base::StringOutput err;
  base::Status status = execute(root, args, out, err);
  RunResult result{out.text(), err.text(), std::nullopt};
  if (!status)
    result.error = status.error().message();
  return result;
}

}  // namespace cli::testing
