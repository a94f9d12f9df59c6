// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <string_view>

#include "base/process.hpp"

namespace base {

std::string expandHome(std::string_view path) {
  // "~user" is left alone: it names another user's home, which we do not look up.
  if (!path.starts_with('~') || (path.size() > 1 && !isPathSeparator(path[1])))
    return std::string(path);
  auto home = homeDirectory();
  if (!home)
    return std::string(path);
  std::string expanded = std::move(*home);
  if (path.size() > 1) {
    // The rest keeps its own separator; the home's trailing one, if any, goes.
    while (expanded.size() > 1 && isPathSeparator(expanded.back()))
      expanded.pop_back();
    expanded.append(path.substr(1));
  }
  return expanded;
}

}  // namespace base
