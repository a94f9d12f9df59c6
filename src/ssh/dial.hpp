// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/socket.hpp"
#include "base/task.hpp"

namespace ssh {

/// `host` without the brackets that may enclose an IPv6 literal.
std::string_view unbracketHost(std::string_view host);

/// "host:port", with the host in brackets when it is an IPv6 literal.
std::string joinHostPort(std::string_view host, int64_t port);

/// A non-blocking TCP socket connected to `host`:`port`, with keep-alive on. `timeout`
/// seconds bound name resolution and the connect together: 0 sets no bound, a negative value
/// fails at once with an i/o time-out. An interrupt of the run ends the wait at once.
base::Result<base::UniqueSocket> dialTcp(std::string_view host, int64_t port, int64_t timeout);

/// dialTcp as a task: its waits let the loop of the calling thread run its other tasks.
base::Task<base::Result<base::UniqueSocket>> dial(std::string host, int64_t port, int64_t timeout);

}  // namespace ssh
