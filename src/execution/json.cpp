// SPDX-License-Identifier: Apache-2.0
#include "execution/json.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

namespace execution {

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out.append(fmt::format("\\u{:04x}", static_cast<unsigned char>(c)));
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
}

bool isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // A continuation byte (0x80–0xbf) in lead position gets length 0 and is rejected. So is any
    // lead above 0xf4, and any sequence that runs past the end.
    size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
    if (length == 0 || b > 0xf4 || i + length > bytes.size())
      return false;
    // Keeps only the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07 for
    // four.
    uint32_t rune = b & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xc0) != 0x80)
        return false;
      rune = (rune << 6) | (next & 0x3f);
    }
    // Rejects overlong forms: for example, C0 80 decodes to 0, which is below 0x80. Also rejects
    // anything above U+10FFFF and the surrogates D800–DFFF.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (rune < smallest[length] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff))
      return false;
    i += length;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes. For example, 5 bytes reserve (7 / 3) *
  // 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits, then splits them into four 6-bit indices, high bits first.
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One leftover byte gives two characters and "==", and two give three and "=". For example, "M"
  // (0x4d) gives "TQ==".
  if (size_t left = bytes.size() - i; left > 0) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2)
      n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string rfc3339(WallClock::time_point time) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // floor rather than truncation puts times before the epoch on the earlier day, so inDay stays in
  // [0, 86400000).
  auto days = floor<std::chrono::days>(sys_time<milliseconds>(milliseconds(ms)));
  year_month_day date(days);
  int64_t inDay = ms - duration_cast<milliseconds>(days.time_since_epoch()).count();
  // inDay is split into fields. For example, 11942123 ms gives 03:19:02.123.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     inDay / 3600000, inDay / 60000 % 60, inDay / 1000 % 60, inDay % 1000);
}

}  // namespace execution
