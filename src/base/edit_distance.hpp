// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

/// Levenshtein distance counted in bytes: insertions, deletions and substitutions cost 1.
size_t editDistanceBytes(std::string_view a, std::string_view b);

/// Levenshtein distance counted in Unicode code points (invalid bytes count as one each).
size_t editDistanceRunes(std::string_view a, std::string_view b);

}  // namespace base
