#pragma once

#include <memory>

#include "execution/connector.hpp"
#include "ssh/ssh_client.hpp"

namespace execution {

/// The connector over SSH: each connection is an authenticated ssh::SSHClient. A server whose
/// key file is in `unlocked` uses the key decrypted there instead of reading the file.
std::unique_ptr<Connector> sshConnector(ssh::UnlockedKeys unlocked = {});

}  // namespace execution
