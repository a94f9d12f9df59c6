// SPDX-License-Identifier: Apache-2.0
#include <winsock2.h>

#include "ssh/agent_os.hpp"

namespace ssh {

base::Result<AgentConnection> connectAgent(int64_t) {
  return base::Error("ssh: agent authentication is not available in the Windows build");
}

void makeBlocking(base::SocketHandle socket) {
  u_long off = 0;
  ::ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &off);
}

}  // namespace ssh
