// SPDX-License-Identifier: Apache-2.0
#include "execution/guard.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace execution {
namespace {

// The type's name as written in the source; the compiler's encoding when it cannot be read.
std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
}

}  // namespace

base::Error internalError() {
  std::string text = "internal error: ";
  try {
    throw;
  } catch (const std::exception& e) {
    std::string type = typeName(typeid(e));
    text += type;
    // std::bad_alloc and its kin say no more than their type.
    if (std::string_view what = e.what(); !what.empty() && what != type)
      text.append(": ").append(what);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    text += type != nullptr ? typeName(*type) : "unknown exception";
  }
  return base::Error(std::move(text));
}

void closeQuietly(Connection& connection) noexcept {
  try {
    connection.close();
  } catch (...) {
  }
}

}  // namespace execution
