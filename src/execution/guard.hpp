// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <type_traits>

#include "base/error.hpp"
#include "base/task.hpp"
#include "execution/connector.hpp"

namespace execution {

/// The error for the exception being handled: "internal error: " and the exception's type,
/// then its own text. Only for use inside a catch block; throws std::bad_alloc when even this
/// message finds no memory.
base::Error internalError();

/// What the task that `call()` makes produces, or the internal error for whatever making it or
/// running it throws: a library fault in one server's work is that server's failure, not the
/// end of the run. Only std::bad_alloc still escapes, when there is no memory for the guard's
/// own task or for the internal error's message.
template <class Call>
auto guarded(Call call) -> std::invoke_result_t<Call&> {
  try {
    auto result = co_await call();
    co_return result;
  } catch (...) {
    co_return internalError();
  }
}

/// Closes `connection`; what it throws is ignored, as close() ignores its failures.
void closeQuietly(Connection& connection) noexcept;

}  // namespace execution
