// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/command_output.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "config/config.hpp"

namespace execution {

// The runners call connections from tasks on event loops: many tasks share one loop thread,
// so a call must never block that thread for long; it waits by suspending its task.

/// One open connection to a server, as the runners see it; used by one task at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  /// Runs `command` in a session of its own, handing its output to `sink` as it arrives.
  virtual base::Task<base::CommandEnd> executeCommand(std::string command,
                                                      base::OutputSink& sink) = 0;
  /// Runs the whole text of the local file at `scriptPath` as one command.
  virtual base::Task<base::CommandEnd> executeScript(std::string scriptPath,
                                                     base::OutputSink& sink) = 0;
  /// Ends the connection; failures are ignored. It does not suspend: it runs to its end on
  /// the calling task's loop thread, so it must not wait for long.
  virtual void close() = 0;
};

/// Opens connections; the real one goes over SSH, tests script a fake.
class Connector {
 public:
  virtual ~Connector() = default;
  /// An authenticated connection to `server`, `timeout` seconds bounding the connect.
  /// The parallel runner has many of these in flight at once, on several loop threads.
  virtual base::Task<base::Result<std::unique_ptr<Connection>>> connect(
      const config::Server& server, int64_t timeout) = 0;
  /// Called once an action's runner has returned: what that action's connections shared (a
  /// jump host's connection) ends here.
  virtual void endAction() {}
};

}  // namespace execution
