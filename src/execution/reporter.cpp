// SPDX-License-Identifier: Apache-2.0
#include "execution/reporter.hpp"

#include <string>

namespace execution {

Outcome connectFailure(const base::Error& error) {
  const base::Error* innermost = &error;
  while (innermost->cause() != nullptr)
    innermost = innermost->cause();
  // The texts of the connect's time-outs: the dial's, and the ssh waits' ("... within 5 s",
  // "... within 5 seconds").
  const std::string text = innermost->message();
  bool timedOut = text.ends_with(": i/o timeout") ||
                  (text.starts_with("ssh: ") && text.find(" within ") != std::string::npos &&
                   (text.ends_with(" s") || text.ends_with(" seconds")));
  return timedOut ? Outcome::Timeout : Outcome::Unreachable;
}

}  // namespace execution
