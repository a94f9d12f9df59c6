#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ssh {

/// Owns one file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  /// The descriptor, or -1.
  int get() const { return fd_; }
  /// Gives the descriptor up without closing it.
  int release();

 private:
  int fd_ = -1;
};

/// `host` without the brackets that may enclose an IPv6 literal.
std::string_view unbracketHost(std::string_view host);

/// "host:port", with the host in brackets when it is an IPv6 literal.
std::string joinHostPort(std::string_view host, int64_t port);

/// A non-blocking TCP socket connected to `host`:`port`, with keep-alive on. `timeout`
/// seconds bound name resolution and the connect together: 0 sets no bound, a negative value
/// fails at once with an i/o time-out. An interrupt of the run ends the wait at once.
base::Result<UniqueFd> dialTcp(std::string_view host, int64_t port, int64_t timeout);

}  // namespace ssh
