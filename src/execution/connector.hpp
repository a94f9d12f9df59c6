// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace execution {

/// One open connection to a server, as the runners see it; used by one thread at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  /// Runs `command` in a session of its own and returns its standard output.
  virtual base::Result<std::string> executeCommand(std::string_view command) = 0;
  /// Runs the whole text of the local file at `scriptPath` as one command.
  virtual base::Result<std::string> executeScript(const std::string& scriptPath) = 0;
  /// Ends the connection; failures are ignored.
  virtual void close() = 0;
};

/// Opens connections; the real one goes over SSH, tests script a fake.
class Connector {
 public:
  virtual ~Connector() = default;
  /// An authenticated connection to `server`, `timeout` seconds bounding the connect.
  /// Called from several threads at once by the parallel runner.
  virtual base::Result<std::unique_ptr<Connection>> connect(const config::Server& server,
                                                            int64_t timeout) = 0;
  /// Called once an action's runner has returned: what that action's connections shared (a
  /// jump host's connection) ends here.
  virtual void endAction() {}
};

}  // namespace execution
