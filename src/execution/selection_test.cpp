// SPDX-License-Identifier: Apache-2.0
#include "execution/selection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "execution/plan.hpp"

namespace execution {
namespace {

// Every test server shares one host, user and port; only the name and tags vary.
config::Server server(std::string name,
                      std::vector<std::pair<std::string, std::string>> tags = {}) {
  config::Server s;
  s.Name = std::move(name);
  s.Host = "192.0.2.1";
  s.User = "ops";
  s.Port = 22;
  s.Tags = std::move(tags);
  return s;
}

// Servers and tags are given as names. The Plans cases expect an action with neither to run on
// every server, and deploy-web's "role" tag to take the servers with a non-empty role.
config::Action action(std::string name, std::vector<std::string> servers = {},
                      std::vector<std::string> tags = {}) {
  config::Action a;
  a.Name = std::move(name);
  a.Command = "true";
  a.Servers = std::move(servers);
  a.Tags = std::move(tags);
  return a;
}

// web01..web03 and web1 (padding tells them apart), two databases with roles, a bastion.
config::Config fleet() {
  config::Config c;
  c.Servers = {server("web01", {{"role", "web"}}),
               server("web02", {{"role", "web"}}),
               server("web03", {{"role", "web"}, {"canary", "yes"}}),
               server("web1", {{"role", ""}}),
               server("db1", {{"role", "db"}}),
               server("db2", {{"role", "db"}, {"canary", "yes"}}),
               server("bastion")};
  c.Actions = {action("drain"), action("deploy-web", {}, {"role"}), action("migrate", {"db1"}),
               action("undrain")};
  return c;
}

// Kept servers in config order, space-separated; an empty string when none is kept.
std::string names(const config::Config& config, const ServerFilter& filter) {
  std::string out;
  for (const config::Server& s : config.Servers)
    if (filter.keeps(s))
      out += (out.empty() ? "" : " ") + s.Name;
  return out;
}

class TempFile {
 public:
  // `mkstemp` creates a unique file. It is closed and then written through a stream, and the
  // destructor removes it.
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/selection_test_XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    close(fd);
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Selection, ServerPatterns) {
  // The file holds a comment line, a blank line and an indented entry with a trailing comment, so
  // only web03 and db2 are read from it.
  TempFile list("# the canaries\nweb03\n\n  db2  # and one database\n");
  struct Case {
    std::vector<std::string> limit;
    std::vector<std::string> exclude;
    // The expected kept names, or the build error's message when building fails.
    std::string kept;  // or the error
  };
  const std::vector<Case> cases = {
      {{}, {}, "web01 web02 web03 web1 db1 db2 bastion"},
      {{"web1"}, {}, "web1"},
      {{"web*"}, {}, "web01 web02 web03 web1"},
      {{"db?"}, {}, "db1 db2"},
      {{"web[01-02]"}, {}, "web01 web02"},
      {{"web[1-3]"}, {}, "web1"},
      {{"web[01-03]"}, {"web02"}, "web01 web03"},
      {{"web[1,3]"}, {}, "web1"},
      {{"web[01,03]", "db1"}, {}, "web01 web03 db1"},
      {{"web0[1-2]*"}, {}, "web01 web02"},
      {{"tag:role"}, {}, "web01 web02 web03 db1 db2"},
      {{"tag:role=db"}, {}, "db1 db2"},
      {{"tag:role="}, {}, "web1"},
      {{"tag:nothing"}, {}, ""},
      {{"web*", "&tag:canary"}, {}, "web03"},
      {{"&tag:canary"}, {}, "web03 db2"},
      {{"*", "!db*", "!bastion"}, {}, "web01 web02 web03 web1"},
      {{"!tag:role"}, {"bastion"}, "web1"},
      {{"@" + list.path()}, {}, "web03 db2"},
      {{"!@" + list.path()}, {}, "web01 web02 web1 db1 bastion"},
      {{}, {"@" + list.path()}, "web01 web02 web1 db1 bastion"},
      {{}, {"nothing*"}, "web01 web02 web03 web1 db1 db2 bastion"},
      {{"web9"}, {}, "no server matches \"web9\""},
      {{"web*", "&mail*"}, {}, "no server matches \"mail*\""},
      {{"web[04-09]"}, {}, "no server matches \"web[04-09]\""},
      {{"web[1-"}, {}, "invalid range in pattern \"web[1-\""},
      {{"web[3-1]"}, {}, "invalid range in pattern \"web[3-1]\""},
      {{"web[a]"}, {}, "invalid range in pattern \"web[a]\""},
      {{"!"}, {}, "empty server pattern"},
      {{"tag:"}, {}, "invalid server pattern \"tag:\": no tag name"},
      {{"@/nonexistent/list"},
       {},
       "failed to read selection file /nonexistent/list: open "
       "/nonexistent/list: no such file or directory"},
  };
  config::Config config = fleet();
  for (const Case& c : cases) {
    Selection selection;
    selection.limit = c.limit;
    selection.exclude = c.exclude;
    auto filter = ServerFilter::build(config, selection);
    // Printed with a failing case so the failing selection can be found.
    std::string label = ::testing::PrintToString(c.limit) + ::testing::PrintToString(c.exclude);
    EXPECT_EQ(filter ? names(config, *filter) : filter.error().message(), c.kept) << label;
  }
}

TEST(Selection, NamePatterns) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  };
  // Cover widths fixed by either bound, a range crossing a digit count ("[8-10]"), two ranges in
  // one name and a ']' outside brackets.
  const std::vector<Case> cases = {
      {"web[01-20,33]", "web07", true}, {"web[01-20,33]", "web7", false},
      {"web[01-20,33]", "web33", true}, {"web[01-20,33]", "web21", false},
      {"web[8-10]", "web9", true},      {"web[8-10]", "web10", true},
      {"web[8-10]", "web09", false},    {"n[1-2]-[1-2]", "n2-1", true},
      {"n[1-2]-[1-2]", "n2-3", false},  {"a*b*c", "aXXbYc", true},
      {"a*b*c", "aXXbY", false},        {"?", "", false},
      {"web[001-100]", "web099", true}, {"web[001-100]", "web99", false},
      {"web[0-3]", "web0", true},       {"web]", "web]", true},
  };
  for (const Case& c : cases) {
    auto pattern = NamePattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.name), c.matches) << c.pattern << " " << c.name;
  }
}

// Renders a plan as "action: servers; ..." or as its error. It is only given plans whose server
// lists hold values.
std::string describe(const base::Result<Plan>& plan) {
  if (!plan)
    return plan.error().message();
  std::string out;
  for (const PlannedAction& planned : plan->actions) {
    out += (out.empty() ? "" : "; ") + planned.action->Name + ":";
    if (planned.leftWithoutServers)
      out += " skipped";
    // A skipped action shows "skipped" followed by its now empty server list.
    for (const config::Server* s : *planned.servers)
      out += " " + s->Name;
  }
  return out;
}

TEST(Selection, Plans) {
  struct Case {
    Selection selection;
    std::string plan;
  };
  const std::string all = "web01 web02 web03 web1 db1 db2 bastion";
  // Aggregates list actions, skipActions, limit and exclude, in that order.
  const std::vector<Case> cases = {
      {{},
       "drain: " + all + "; deploy-web: web01 web02 web03 db1 db2; migrate: db1; undrain: " + all},
      {{{"migrate", "drain"}, {}, {}, {}}, "drain: " + all + "; migrate: db1"},
      {{{"*drain"}, {"un*"}, {}, {}}, "drain: " + all},
      {{{}, {"*drain"}, {"web0[1-2]"}, {}}, "deploy-web: web01 web02; migrate: skipped"},
      {{{}, {}, {"tag:role=db"}, {"db1"}},
       "drain: db2; deploy-web: db2; migrate: skipped; undrain: db2"},
      {{{"deploy"}, {}, {}, {}}, "no action matches \"deploy\""},
      {{{"migrate"}, {}, {"web*"}, {}}, "the selection leaves no action to run"},
      {{{}, {"*"}, {}, {}}, "the selection leaves no action to run"},
      {{{}, {}, {"web7"}, {}}, "no server matches \"web7\""},
  };
  config::Config config = fleet();
  for (const Case& c : cases)
    EXPECT_EQ(describe(planRun(config, c.selection)), c.plan);

  // With a selection, an action's unknown server fails the plan; without, the run meets it.
  config.Actions.push_back(action("broken", {"nowhere"}));
  // "broken" is not selected, so its unknown server is never looked up.
  EXPECT_EQ(describe(planRun(config, {{"drain"}, {}, {}, {}})), "drain: " + all);
  EXPECT_EQ(describe(planRun(config, {{"*"}, {}, {}, {}})),
            "failed to get servers for action broken: server 'nowhere' not found for action "
            "'broken'");
  // With no selection, planning succeeds and the last action's servers hold the lookup error.
  auto lazy = planRun(config, {});
  ASSERT_TRUE(lazy);
  EXPECT_FALSE(lazy->actions.back().servers);
}

}  // namespace
}  // namespace execution
