// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace hcl {

/// `text` in Unicode Normalization Form C. Text that is not valid UTF-8 is returned unchanged,
/// since it cannot be normalised without guessing. Text already in NFC is returned as is.
std::string toNFC(std::string text);

/// True when a quick scan shows `text` to be in NFC already (no code point from U+0300 up);
/// false when toNFC() may change it.
bool isComposedAlready(std::string_view text);

}  // namespace hcl
