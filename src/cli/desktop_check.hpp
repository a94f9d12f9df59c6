// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace cli {

/// True when the program was started from the Windows desktop shell (its parent process is
/// exactly "explorer.exe"); always false elsewhere, and false when the parent cannot be found.
bool startedFromDesktop();

}  // namespace cli
