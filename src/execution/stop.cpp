// SPDX-License-Identifier: Apache-2.0
#include "execution/stop.hpp"

#include <fmt/format.h>

#include <csignal>

#include "base/interrupt.hpp"

namespace execution {

namespace {

std::optional<base::Error> stopReason(const base::Status& written) {
  if (int signal = base::interruptSignal(); signal != 0) {
    // Without a terminal sshd has no one to send the signal on to, so a command that started
    // goes on after its connection is closed.
    return base::Error(fmt::format(
        "interrupted by {}; remote commands may still be running: without a terminal, sshd "
        "does not stop them",
        signal == SIGTERM ? "SIGTERM" : "SIGINT"));
  }
  if (!written)
    return written.error();
  return std::nullopt;
}

}  // namespace

std::optional<base::Error> stopReason(const base::Output& out) {
  return stopReason(out.status());
}

std::optional<base::Error> stopReason(const Reporter& reporter) {
  return stopReason(reporter.status());
}

bool interrupted() {
  return base::interruptSignal() != 0;
}

}  // namespace execution
