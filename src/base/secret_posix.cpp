// SPDX-License-Identifier: Apache-2.0
#include <string.h>

#include "base/secret.hpp"

namespace base {

void wipeBytes(void* data, size_t size) {
  ::explicit_bzero(data, size);
}

}  // namespace base
