// SPDX-License-Identifier: Apache-2.0
#include "execution/progress.hpp"

#include <fmt/format.h>

namespace execution {

std::string connectingLine(const config::Server& server) {
  const std::string route = config::routeOf(server);
  if (route.empty())
    return fmt::format("  🔗 Connecting to {} ({}@{}:{})...\n", server.Name, server.User,
                       server.Host, server.Port);
  return fmt::format("  🔗 Connecting to {} ({}@{}:{} via {})...\n", server.Name, server.User,
                     server.Host, server.Port, route);
}

}  // namespace execution
