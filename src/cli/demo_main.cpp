// SPDX-License-Identifier: Apache-2.0
// The tests' command tree as a program named "demo", for the tests that run real shells
// against the completion scripts it prints.
#include <string>
#include <vector>

#include "base/output.hpp"
#include "cli/dispatch.hpp"
#include "cli/test_tree.hpp"

int main(int argc, char** argv) {
  cli::testing::TestTree tree;
  tree.root.use = "demo";
  base::Status status = cli::dispatch(tree.root, std::vector<std::string>(argv + 1, argv + argc));
  if (!status) {
    base::standardError().write("Error: " + status.error().message() + "\n");
    return 1;
  }
  return 0;
}
