// SPDX-License-Identifier: Apache-2.0
#include "cli/desktop_check.hpp"

namespace cli {

// Only Windows starts console programs from a desktop shell that closes the window at once.
bool startedFromDesktop() {
  return false;
}

}  // namespace cli
