// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <utility>

#include "base/error.hpp"
#include "execution/connector.hpp"

namespace execution {

/// The error for the exception being handled: "internal error: " and the exception's type,
/// then its own text. Only for use inside a catch block; throws std::bad_alloc when even this
/// message finds no memory.
base::Error internalError();

/// What `call()` returns, or the internal error for whatever it throws: a library fault in
/// one server's work is that server's failure, not the end of the run.
template <class Call>
auto guarded(Call&& call) -> decltype(call()) {
  try {
    return std::forward<Call>(call)();
  } catch (...) {
    return internalError();
  }
}

/// Closes `connection`; what it throws is ignored, as close() ignores its failures.
void closeQuietly(Connection& connection) noexcept;

}  // namespace execution
