// A small program on the command-line layer: a root with three subcommands and their flags,
// used by the tests that run real shells against the completion scripts.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/command.hpp"

int main(int argc, char** argv) {
  std::string configFile;
  bool parallel = false;
  int64_t timeout = 30;

  cli::Command root;
  root.use = "demo";
  root.shortDescription = "A demonstration of the command-line layer";
  root.longDescription = "Demo runs nothing; it shows its own arguments.";

  auto show = [&](cli::Command& command, const std::vector<std::string>& args) {
    std::string text = command.name();
    for (const std::string& arg : args)
      text += " " + arg;
    command.out().write(
        fmt::format("{} config={} parallel={} timeout={}\n", text, configFile, parallel, timeout));
    return base::Status::success();
  };

  cli::Command execute;
  execute.use = "execute [config-file]";
  execute.shortDescription = "Execute actions from a configuration file";
  execute.maxArgs = 1;
  execute.run = show;
  execute.addBoolFlag(parallel, "parallel", 'p', false, "Execute actions in parallel");
  execute.addIntFlag(timeout, "timeout", 't', 30, "Connection timeout in seconds");

  cli::Command validate;
  validate.use = "validate [config-file]";
  validate.shortDescription = "Validate a configuration file";
  validate.maxArgs = 1;
  validate.run = show;
  validate.addStringFlag(configFile, "config", 'c', "", "Configuration file path");

  cli::Command list;
  list.use = "list [config-file]";
  list.shortDescription = "List what a configuration file defines";
  list.maxArgs = 1;
  list.run = show;
  list.addStringFlag(configFile, "config", 'c', "", "Configuration file path");

  root.addCommand(execute);
  root.addCommand(validate);
  root.addCommand(list);

  base::Status status = cli::execute(root, std::vector<std::string>(argv + 1, argv + argc));
  if (!status) {
    base::standardError().write("Error: " + status.error().message() + "\n");
    return 1;
  }
  return 0;
}
