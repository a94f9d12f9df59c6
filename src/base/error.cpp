// SPDX-License-Identifier: Apache-2.0
#include "base/error.hpp"

namespace base {

// Never changed once made and shared by every copy of the Error. text holds only this layer's
// words, so a wrapper adds its prefix without copying the cause's message.
struct Error::Record {
  std::string text;  // all of the message, or with continuesWithCause the part before the cause's
  std::optional<Error> cause;
  bool continuesWithCause = false;
};

Error::Error(std::string message)
    : record_(std::make_shared<const Record>(Record{std::move(message), std::nullopt, false})) {}

Error Error::wrap(std::string_view prefix, Error cause) {
  // Starts from the one public constructor, then swaps in a record that keeps the cause; the empty
  // record made first is dropped.
  Error error("");
  std::string text;
  text.reserve(prefix.size() + 2);
  // With continuesWithCause set, pieces() goes on into the cause after this text, so wrap("a",
  // Error("b")) reads "a: b".
  text.append(prefix).append(": ");
  error.record_ = std::make_shared<const Record>(Record{std::move(text), std::move(cause), true});
  return error;
}

Error Error::withCause(std::string message, Error cause) {
  Error error("");
  // continuesWithCause stays false, so the message stops at this text and the cause is reached
  // only through cause().
  error.record_ =
      std::make_shared<const Record>(Record{std::move(message), std::move(cause), false});
  return error;
}

std::string Error::message() const {
  // The piece sizes are summed first, so the joined string is allocated once.
  auto parts = pieces();
  size_t size = 0;
  for (std::string_view part : parts)
    size += part.size();
  std::string message;
  message.reserve(size);
  for (std::string_view part : parts)
    message.append(part);
  return message;
}

std::vector<std::string_view> Error::pieces(std::string_view head, std::string_view tail) const {
  std::vector<std::string_view> parts;
  if (!head.empty())
    parts.push_back(head);
  for (const Record* r = record_.get(); r != nullptr;) {
    parts.push_back(r->text);
    // The walk goes down only through wrap() layers; a withCause layer or a plain error ends it.
    r = r->continuesWithCause && r->cause ? r->cause->record_.get() : nullptr;
  }
  if (!tail.empty())
    parts.push_back(tail);
  return parts;
}

const Error* Error::cause() const {
  // record_ is tested as well because a moved-from Error holds none.
  return record_ && record_->cause ? &*record_->cause : nullptr;
}

}  // namespace base
