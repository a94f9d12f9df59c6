// SPDX-License-Identifier: Apache-2.0
#pragma once

// For tests: a small command tree of a notes tool (root with push, check and show), with
// handlers that record what they were given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/output.hpp"
#include "cli/command.hpp"
#include "cli/dispatch.hpp"

namespace cli::testing {

// The usage blocks the tree below prints with its errors and help.
inline constexpr const char* kPushUsage = R"(Usage:
  notes push [file] [flags]

Flags:
  -h, --help       help for push
  -q, --quiet      Print less
  -w, --wait int   Seconds to wait for the store (default 30)
)";

inline constexpr const char* kShowUsage = R"(Usage:
  notes show [file] [flags]

Flags:
  -f, --file string   Notes file path
  -h, --help          help for show
)";

struct TestTree {
  std::string file;
  bool quiet = false;
  int64_t wait = 30;
  std::vector<std::string> calls;           // "name arg1 arg2" per handler call
  std::optional<std::string> handlerError;  // when set, handlers fail with it
  std::string handlerOutput;                // written to out() before a handler returns
  Command root, pushCmd, checkCmd, showCmd;

  TestTree() {
    root.use = "notes";
    root.shortDescription = "Notes keeps short notes in plain text files";
    root.longDescription =
        "Notes keeps short notes in plain text files:\n"
        "- Push a file of notes to the shared store\n"
        "- Check a file of notes\n"
        "- Show what a file of notes holds";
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
    pushCmd.use = "push [file]";
    pushCmd.shortDescription = "Push notes to the store";
    pushCmd.longDescription = "Push the notes of a file to the shared store";
    pushCmd.maxArgs = 1;
    pushCmd.run = handler;
    pushCmd.addBoolFlag(quiet, "quiet", 'q', false, "Print less");
    pushCmd.addIntFlag(wait, "wait", 'w', 30, "Seconds to wait for the store");

    checkCmd.use = "check [file]";
    checkCmd.shortDescription = "Check a notes file";
    checkCmd.longDescription = "Check the syntax of a file of notes";
    checkCmd.maxArgs = 1;
    checkCmd.run = handler;
    checkCmd.addStringFlag(file, "file", 'f', "", "Notes file path");

    showCmd.use = "show [file]";
    showCmd.shortDescription = "Show what a notes file holds";
    showCmd.longDescription = "Display every note of a file of notes";
    showCmd.maxArgs = 1;
    showCmd.run = handler;
    showCmd.addStringFlag(file, "file", 'f', "", "Notes file path");

    root.addCommand(pushCmd);
    root.addCommand(checkCmd);
    root.addCommand(showCmd);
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
  base::Status status = dispatch(root, args, out, err);
  RunResult result{out.text(), err.text(), std::nullopt};
  if (!status)
    result.error = status.error().message();
  return result;
}

}  // namespace cli::testing
