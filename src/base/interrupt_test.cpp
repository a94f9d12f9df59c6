// SPDX-License-Identifier: Apache-2.0
#include "base/interrupt.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdlib>

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The first signal is recorded and wakes every poll on the descriptor; the second one ends the
// process with the signal's default action.
TEST(Interrupt, FirstSignalIsRecordedSecondEndsTheProcess) {
  EXPECT_EXIT(
      {
        base::installInterruptHandlers();
        if (base::interruptSignal() != 0 || readable(base::interruptHandle()))
          std::exit(2);
        ::raise(SIGTERM);
        if (base::interruptSignal() != SIGTERM || !readable(base::interruptHandle()))
          std::exit(3);
        ::raise(SIGINT);
        std::exit(4);
      },
      testing::KilledBySignal(SIGINT), "");
}

TEST(Interrupt, RequestMarksTheRunAsTheSignalWould) {
  EXPECT_EXIT(
      {
        base::installInterruptHandlers();
        base::requestInterrupt(SIGINT);
        base::requestInterrupt(SIGTERM);  // the first one stays
        std::exit(base::interruptSignal() == SIGINT && readable(base::interruptHandle()) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
