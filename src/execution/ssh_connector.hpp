#pragma once

#include <memory>

#include "execution/connector.hpp"

namespace execution {

/// The connector over SSH: each connection is an authenticated ssh::SSHClient. Servers with a
/// jump are reached through their jump host in `config`, whose connection each action makes
/// once, when the first server behind it needs it, and ends with the action.
std::unique_ptr<Connector> sshConnector(const config::Config& config);

}  // namespace execution
