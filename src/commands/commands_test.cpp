#include "commands/commands.hpp"

#include <gtest/gtest.h>

namespace commands {
namespace {

config::Config sample() {
  config::Config config;
  config.Servers.push_back({.Name = "web1", .Host = "192.0.2.10", .Port = 22, .User = "deploy"});
  config.Servers.push_back({.Name = "db1", .Host = "2001:db8::1", .Port = 2222, .User = "admin"});
  config.Actions.push_back({.Name = "uptime", .Description = "Show uptime"});
  config.Actions.push_back({.Name = "cleanup"});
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
  one.Servers.push_back({.Name = "a", .Host = "h", .Port = 22, .User = "u", .Password = "p"});
  printValidationReport(out, "dir/50%.hcl", one);
  EXPECT_EQ(out.text(),
            "\u2705 Configuration file 'dir/50%.hcl' is valid\n"
            "\U0001F4CA Found 1 servers and 0 actions\n");
}

}  // namespace
}  // namespace commands
