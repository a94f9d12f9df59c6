// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include "base/secret.hpp"

namespace base {

void wipeBytes(void* data, size_t size) {
  ::SecureZeroMemory(data, size);
}

}  // namespace base
