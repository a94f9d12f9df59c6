// SPDX-License-Identifier: Apache-2.0
#include "execution/progress.hpp"

#include <fmt/format.h>

namespace execution {

std::string connectingLine(const config::Server& server) {
  if (server.Jump.empty())
    return fmt::format("  🔗 Connecting to {} ({}@{}:{})...\n", server.Name, server.User,
                       server.Host, server.Port);
  return fmt::format("  🔗 Connecting to {} ({}@{}:{} via {})...\n", server.Name, server.User,
                     server.Host, server.Port, server.Jump);
}

}  // namespace execution
