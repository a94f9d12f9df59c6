// SPDX-License-Identifier: Apache-2.0
#include "ssh/agent.hpp"

namespace ssh {

// libssh's agent client is POSIX-only, and with it the calls that would use one.
base::Result<std::unique_ptr<Agent>> Agent::open(int64_t) {
  return base::Error("ssh: agent authentication is not available in the Windows build");
}

}  // namespace ssh
