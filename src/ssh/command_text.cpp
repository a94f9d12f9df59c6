// SPDX-License-Identifier: Apache-2.0
#include "ssh/command_text.hpp"

namespace ssh {

std::string withLfLineEnds(std::string text) {
  // In place: a script may be megabytes long, and most hold no CR at all.
  size_t out = text.find("\r\n");
  if (out == std::string::npos)
    return text;
  for (size_t in = out; in < text.size(); ++in) {
    if (text[in] == '\r' && in + 1 < text.size() && text[in + 1] == '\n')
      continue;
    text[out++] = text[in];
  }
  text.resize(out);
  return text;
}

std::string withoutByteOrderMark(std::string content) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (std::string_view(content).starts_with(kByteOrderMark))
    content.erase(0, kByteOrderMark.size());
  return content;
}

}  // namespace ssh
