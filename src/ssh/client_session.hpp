// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <libssh/libssh.h>

#include "ssh/ssh_client.hpp"

namespace ssh {

/// The libssh session of `client`, for the one thread that drives it from now on; `client`
/// keeps owning it and must not be used otherwise until then.
ssh_session sessionOf(SSHClient& client);

}  // namespace ssh
