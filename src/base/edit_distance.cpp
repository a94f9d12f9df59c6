#include "base/edit_distance.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace base {
namespace {

template <class T>
size_t levenshtein(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<int32_t> runes(std::string_view text) {
  std::vector<int32_t> out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t rune = -1;
    utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &rune);
    if (length <= 0) {
      rune = -1 - static_cast<unsigned char>(text[at]);  // distinct per invalid byte
      length = 1;
    }
    out.push_back(rune);
    at += static_cast<size_t>(length);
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
