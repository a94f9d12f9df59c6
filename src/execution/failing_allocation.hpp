// SPDX-License-Identifier: Apache-2.0
#pragma once

// Test support: the test binary's operator new fails, as an exhausted heap does, on a thread
// that sets this flag, and only there.

namespace execution {

/// While true, every operator new called on this thread throws std::bad_alloc.
extern thread_local bool failAllocationsOnThisThread;

}  // namespace execution
