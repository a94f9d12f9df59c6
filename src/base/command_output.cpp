// SPDX-License-Identifier: Apache-2.0
#include "base/command_output.hpp"

namespace base {

void HeldOutput::take(Stream stream, std::string_view data) noexcept {
  (stream == Stream::Stderr ? err_ : out_).append(data.data(), data.size());
}

std::optional<Error> HeldOutput::refusal() const {
  if (out_.overBudget())
    return out_.failure();
  if (err_.overBudget())
    return err_.failure();
  return std::nullopt;
}

Result<std::string> HeldOutput::result(const CommandEnd& end) {
  if (auto refused = refusal())
    return Error::wrap("command execution failed", *refused);
  if (end.status)
    return out_.take();
  const Error& cause = end.status.error();
  if (!end.sent)
    return cause;
  // The message is built once, around the standard error, which may be large: it is copied out
  // of the capture into its place and never copied again on the way to the operator.
  std::string head = "command execution failed: " + cause.message();
  auto message = err_.take(head + ", stderr: ");
  if (!message)
    return Error::wrap(head, message.error());
  return Error::withCause(std::move(*message), cause);
}

}  // namespace base
