// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/task.hpp"
#include "execution/connector.hpp"

namespace execution {

/// The error for the exception being handled: "internal error: " and the exception's type,
/// then its own text. Only for use inside a catch block; throws std::bad_alloc when even this
/// message finds no memory.
base::Error internalError();

namespace detail {
template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<base::Task<T>> : std::true_type {};
template <class Call>
concept ReturnsTask = IsTask<std::invoke_result_t<Call&>>::value;
}  // namespace detail

/// What `call()` returns, or the internal error for whatever it throws: a library fault in
/// one server's work is that server's failure, not the end of the run.
template <class Call>
requires(!detail::ReturnsTask<Call>) auto guarded(Call&& call) -> decltype(call()) {
  try {
    return std::forward<Call>(call)();
  } catch (...) {
    return internalError();
  }
}

/// The same for a call that makes a task: what the task produces, or the internal error for
/// whatever making it or running it throws (a coroutine's frame may find no memory). Only
/// std::bad_alloc still escapes: when there is no memory for the guard's own task or for the
/// internal error's message.
template <class Call>
requires detail::ReturnsTask<Call>
auto guarded(Call call) -> std::invoke_result_t<Call&> {
  try {
    co_return co_await call();
  } catch (...) {
    co_return internalError();
  }
}

/// Closes `connection`; what it throws is ignored, as close() ignores its failures.
void closeQuietly(Connection& connection) noexcept;

}  // namespace execution
