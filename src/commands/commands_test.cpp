// SPDX-License-Identifier: Apache-2.0
#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/dispatch.hpp"

namespace commands {
namespace {

// Builds a server with only its name, user, host and port set, so every other field keeps its
// default and printListing takes the plain branch with no route.
config::Server server(std::string name, std::string user, std::string host, int64_t port) {
  config::Server s;
  s.Name = std::move(name);
  s.User = std::move(user);
  s.Host = std::move(host);
  s.Port = port;
  return s;
}

// Builds an action with just a name and a description.
config::Action action(std::string name, std::string description) {
  config::Action a;
  a.Name = std::move(name);
  a.Description = std::move(description);
  return a;
}

// Two servers and two actions in a fixed order: an IPv4 host on port 22, an IPv6 host on port
// 2222, and a second action with an empty description.
config::Config sample() {
  config::Config config;
  config.Servers.push_back(server("web1", "deploy", "192.0.2.10", 22));
  config.Servers.push_back(server("db1", "admin", "2001:db8::1", 2222));
  config.Actions.push_back(action("uptime", "Show uptime"));
  config.Actions.push_back(action("cleanup", ""));
  return config;
}

// Values are printed as stored: no quoting, no brackets around IPv6 hosts, empty descriptions
// leave the line ending in ": ".
TEST(Reports, ListingShowsServersAndActionsInOrder) {
  base::StringOutput out;
  // None of the sample servers has Hops, so each server line has the form "name (user@host:port)"
  // with no " via " part.
  printListing(out, sample());
  // The blank line before the actions heading comes from the heading text itself, which starts
  // with a newline.
  EXPECT_EQ(out.text(),
            "\U0001F310 Servers:\n"
            "  - web1 (deploy@192.0.2.10:22)\n"
            "  - db1 (admin@2001:db8::1:2222)\n"
            "\n\u26A1 Actions:\n"
            "  - uptime: Show uptime\n"
            "  - cleanup: \n");
}

// The report always writes "{} servers" and "{} actions", so one server and no actions read "1
// servers and 0 actions"; the expected text pins that wording.
TEST(Reports, ValidationReportCountsInPlural) {
  base::StringOutput out;
  config::Config one;
  one.Servers.push_back(server("a", "u", "h", 22));
  // The path holds a '%' to show it is passed to fmt as an argument and printed unchanged, not
  // read as part of the format string.
  printValidationReport(out, "dir/50%.hcl", one);
  EXPECT_EQ(out.text(),
            "\u2705 Configuration file 'dir/50%.hcl' is valid\n"
            "\U0001F4CA Found 1 servers and 0 actions\n");
}

// The subcommands' texts and flags as their help shows them, under a root named as the program.
TEST(Tree, HelpOfEachSubcommand) {
  // The root's use string is the name every "Usage:" line starts with.
  cli::Command root;
  root.use = "tolvar";
  attachCommands(root);
  // Each pair holds a subcommand name and its whole help text. Flags appear sorted by long name,
  // not in the order attachCommands adds them, and -h/--help sorts among them. A default is shown
  // for timeout and for the choice flags, but not for flags whose default is empty, zero or false.
  // Only validate and list have -c/--config.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"execute",
       "Execute actions defined in an HCL2 configuration file on remote servers via SSH\n\n"
       "Usage:\n  tolvar execute [config-file] [flags]\n\n"
       "Flags:\n"
       "      --accept-new-host-keys             Trust and record the keys of servers known_hosts "
       "has no line for\n"
       "  -a, --action strings                   Run only these actions: names or globs, "
       "comma-separated\n"
       "      --color auto|always|never          Colour the lines and grouped output (default "
       "\"auto\")\n"
       "      --command string                   Run this command on the file's servers instead of "
       "its actions\n"
       "  -n, --dry-run                          Print what would run, connecting to nothing\n"
       "  -x, --exclude strings                  Leave out these servers (patterns as for "
       "--limit)\n"
       "      --exit-codes simple|detailed|max   Exit status: simple (0 or 1), detailed (by kind "
       "of failure),\n"
       "                                         or max (the largest remote exit status) (default "
       "\"simple\")\n"
       "      --failed-file string               Write the servers that did not succeed to this "
       "file, one a line\n"
       "  -f, --fanout int                       Most servers in flight at once in a parallel "
       "action (0: no limit)\n"
       "  -h, --help                             help for execute\n"
       "  -l, --limit strings                    Run only on these servers: names, globs, ranges "
       "(web[01-20]),\n"
       "                                         tag:KEY, tag:KEY=VALUE, @FILE; a leading ! "
       "excludes, & intersects\n"
       "      --max-failures string              Start nothing more once more than N servers (or "
       "P% of them)\n"
       "                                         have failed; 0 stops at the first failure\n"
       "  -o, --output text|lines|grouped|json   How the run is shown (default \"text\")\n"
       "  -p, --parallel                         Execute actions in parallel\n"
       "      --script string                    Run this local script on the file's servers "
       "instead of its actions\n"
       "      --skip-action strings              Leave out these actions: names or globs, "
       "comma-separated\n"
       "      --ssh-config[=string]              Take host settings from ssh_config (alone: "
       "~/.ssh/config)\n"
       "  -t, --timeout int                      SSH connection timeout in seconds (default 30)\n"},
      {"validate",
       "Validate the syntax and structure of an HCL2 configuration file\n\n"
       "Usage:\n  tolvar validate [config-file] [flags]\n\n"
       "Flags:\n"
       "  -a, --action strings        Run only these actions: names or globs, comma-separated\n"
       "  -c, --config string         Configuration file path\n"
       "  -x, --exclude strings       Leave out these servers (patterns as for --limit)\n"
       "  -h, --help                  help for validate\n"
       "  -l, --limit strings         Run only on these servers: names, globs, ranges "
       "(web[01-20]),\n"
       "                              tag:KEY, tag:KEY=VALUE, @FILE; a leading ! excludes, & "
       "intersects\n"
       "      --skip-action strings   Leave out these actions: names or globs, comma-separated\n"
       "      --ssh-config[=string]   Take host settings from ssh_config (alone: ~/.ssh/config)\n"},
      {"list",
       "Display all servers and actions defined in an HCL2 configuration file\n\n"
       "Usage:\n  tolvar list [config-file] [flags]\n\n"
       "Flags:\n"
       "  -a, --action strings        Run only these actions: names or globs, comma-separated\n"
       "  -c, --config string         Configuration file path\n"
       "  -x, --exclude strings       Leave out these servers (patterns as for --limit)\n"
       "  -h, --help                  help for list\n"
       "  -l, --limit strings         Run only on these servers: names, globs, ranges "
       "(web[01-20]),\n"
       "                              tag:KEY, tag:KEY=VALUE, @FILE; a leading ! excludes, & "
       "intersects\n"
       "      --skip-action strings   Leave out these actions: names or globs, comma-separated\n"
       "      --ssh-config[=string]   Take host settings from ssh_config (alone: ~/.ssh/config)\n"},
  };
  // Asks each subcommand for --help and expects success, the whole help on standard output and
  // nothing on standard error; the name tags any failure.
  for (const auto& [name, help] : cases) {
    base::StringOutput out;
    base::StringOutput err;
    EXPECT_TRUE(cli::dispatch(root, {name, "--help"}, out, err)) << name;
    EXPECT_EQ(out.text(), help) << name;
    EXPECT_EQ(err.text(), "") << name;
  }
  base::StringOutput out;
  base::StringOutput err;
  // A bare "help" prints the root's help; only its command block is checked, by substring, so
  // other parts of the text may change. That block expects completion and help alongside the three
  // attached commands.
  EXPECT_TRUE(cli::dispatch(root, {"help"}, out, err));
  EXPECT_NE(
      out.text().find("Available Commands:\n"
                      "  completion  Generate the autocompletion script for the specified shell\n"
                      "  execute     Execute actions from HCL2 configuration file\n"
                      "  help        Help about any command\n"
                      "  list        List servers and actions from configuration file\n"
                      "  validate    Validate HCL2 configuration file\n"),
      std::string::npos)
      << out.text();
}

}  // namespace
}  // namespace commands
