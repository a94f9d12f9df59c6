// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base {

/// A failure: a message read from the outside in, and the error it wraps. Copies share one
/// record, and a wrapper shares its cause's instead of copying that text, so a long message (a
/// command's whole standard error may be in one) is stored once however far it travels.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message);

  /// "prefix: <cause's message>", keeping the cause.
  static Error wrap(std::string_view prefix, Error cause);

  /// An error whose message is already formatted and that keeps `cause` as its cause.
  static Error withCause(std::string message, Error cause);

  /// The whole message, joined into a new string; writers use pieces() instead.
  std::string message() const;
  /// `head`, the message and `tail` as the texts they are made of, in order, so that a long
  /// message can be written out without being joined; the views live as long as this error.
  std::vector<std::string_view> pieces(std::string_view head = {},
                                       std::string_view tail = {}) const;
  /// The wrapped error, or nullptr.
  const Error* cause() const;

 private:
  struct Record;  // this error's own text and the error it wraps
  std::shared_ptr<const Record> record_;
};

/// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

/// Success or an Error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}
  static Status success() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace base
