// SPDX-License-Identifier: Apache-2.0
#include "base/edit_distance.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/utf8.hpp"

namespace base {
namespace {

// Keeps one row of the usual distance table: once the prefix a[0..i) is processed, row[j] is the
// cost of turning it into the first j items of b, so memory is b.size() + 1 counters. For "lst"
// against "list" the last cell ends at 1.
template <class T>
size_t levenshtein(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diagonal carries the previous row's value at j - 1, saved before that cell is overwritten,
    // which is the cost a match or substitution builds on.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      // Deletion from a (above + 1), insertion into it (left + 1) or a substitution that costs
      // nothing on equal items; the cheapest wins.
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The code points of text in order. An invalid byte b becomes -1 - b, so 0xff gives -256 and 0xfe
// gives -255: negative, so never equal to a valid code point, and different for each byte value.
std::vector<int32_t> runes(std::string_view text) {
  std::vector<int32_t> out;
  for (size_t at = 0; at < text.size();) {
    Rune rune = runeAt(text, at);
    // Each invalid byte is a rune of its own, distinct from the others.
    out.push_back(rune.code >= 0 ? rune.code : -1 - static_cast<unsigned char>(text[at]));
    at += rune.length;
  }
  return out;
}

}  // namespace

size_t editDistanceBytes(std::string_view a, std::string_view b) {
  return levenshtein(std::vector<char>(a.begin(), a.end()), std::vector<char>(b.begin(), b.end()));
}

size_t editDistanceRunes(std::string_view a, std::string_view b) {
  return levenshtein(runes(a), runes(b));
}

}  // namespace base
