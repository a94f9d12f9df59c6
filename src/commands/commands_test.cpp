#include "commands/commands.hpp"

#include <gtest/gtest.h>

namespace commands {
namespace {

config::Server server(std::string name, std::string user, std::string host, int64_t port) {
  config::Server s;
  s.Name = std::move(name);
  s.User = std::move(user);
  s.Host = std::move(host);
  s.Port = port;
  return s;
}

config::Action action(std::string name, std::string description) {
  config::Action a;
  a.Name = std::move(name);
  a.Description = std::move(description);
  return a;
}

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
  printListing(out, sample());
  EXPECT_EQ(out.text(),
            "\U0001F310 Servers:\n"
            "  - web1 (deploy@192.0.2.10:22)\n"
            "  - db1 (admin@2001:db8::1:2222)\n"
            "\n\u26A1 Actions:\n"
            "  - uptime: Show uptime\n"
            "  - cleanup: \n");
}

TEST(Reports, ValidationReportCountsInPlural) {
  base::StringOutput out;
  config::Config one;
  one.Servers.push_back(server("a", "u", "h", 22));
  printValidationReport(out, "dir/50%.hcl", one);
  EXPECT_EQ(out.text(),
            "\u2705 Configuration file 'dir/50%.hcl' is valid\n"
            "\U0001F4CA Found 1 servers and 0 actions\n");
}

}  // namespace
}  // namespace commands
