// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "config/config.hpp"

namespace execution {

/// The line a runner writes as it starts connecting to `server`; a server reached through a
/// jump host names the nearest one ("via bastion").
std::string connectingLine(const config::Server& server);

}  // namespace execution
