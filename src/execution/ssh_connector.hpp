#pragma once

#include <memory>

#include "execution/connector.hpp"

namespace execution {

/// The connector over SSH: each connection is an authenticated ssh::SSHClient.
std::unique_ptr<Connector> sshConnector();

}  // namespace execution
