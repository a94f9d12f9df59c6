#include "base/error.hpp"

namespace base {

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix).append(": ").append(cause.message());
  return withCause(std::move(message), std::move(cause));
}

Error Error::withCause(std::string message, Error cause) {
  Error error(std::move(message));
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

}  // namespace base
