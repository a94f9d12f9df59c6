// SPDX-License-Identifier: Apache-2.0
#include "base/quote.hpp"

#include <utf8proc.h>

#include <cstdint>

#include "base/utf8.hpp"

namespace base {
namespace {

// Lowercase hex digits, indexed by a four-bit value.
constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char prefix, uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space count as printable. Other
// spaces such as U+00A0, line and paragraph separators, and every control, format, surrogate,
// private-use or unassigned rune are not, so they get escaped.
bool isPrintable(utf8proc_int32_t rune) {
  if (rune == ' ')
    return true;
  switch (utf8proc_category(rune)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendRune(std::string& out, utf8proc_int32_t rune, std::string_view bytes,
                bool escapeQuote = true) {
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '"':
      out += escapeQuote ? "\\\"" : "\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (isPrintable(rune))
    out.append(bytes);
  else if (rune < 0x80)
    appendHex(out, 'x', static_cast<uint32_t>(rune), 2);
  else if (rune < 0x10000)
    appendHex(out, 'u', static_cast<uint32_t>(rune), 4);
  else
    appendHex(out, 'U', static_cast<uint32_t>(rune), 8);
}

// Walks `text` rune by rune; invalid bytes come through as rune -1 with a length of 1.
template <class Visit>
void forEachRune(std::string_view text, Visit visit) {
  for (size_t at = 0; at < text.size();) {
    Rune rune = runeAt(text, at);
    visit(rune.code, text.substr(at, rune.length));
    at += rune.length;
  }
}

}  // namespace

// The reserve covers the common case of nothing needing an escape. An invalid byte arrives as rune
// -1, so its escape is made from the raw byte itself.
std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  forEachRune(text, [&](utf8proc_int32_t rune, std::string_view bytes) {
    if (rune < 0)
      appendHex(out, 'x', static_cast<unsigned char>(bytes[0]), 2);
    else
      appendRune(out, rune, bytes);
  });
  out += '"';
  return out;
}

std::string displayText(std::string_view text, size_t maxBytes) {
  std::string out;
  size_t shown = 0;
  // A character that starts within the limit ends within four bytes of it.
  forEachRune(text.substr(0, maxBytes + 4), [&](utf8proc_int32_t rune, std::string_view bytes) {
    // A rune that would cross the limit is skipped. After that, `shown` stays behind every later
    // rune's offset, so each later rune is skipped too and the output stays a prefix. For
    // "abc\xc3\xa9xyz" with a limit of 4: a, b and c bring `shown` to 3, é would make 5 and is
    // dropped, and x at offset 5 fails the 3 < 5 test.
    if (shown + bytes.size() > maxBytes || shown < static_cast<size_t>(bytes.data() - text.data()))
      return;
    shown += bytes.size();
    if (rune < 0)
      appendHex(out, 'x', static_cast<unsigned char>(bytes[0]), 2);
    else
      appendRune(out, rune, bytes, false);
  });
  // The marker counts every input byte not shown, including bytes past the decoded window; 8 - 3
  // gives "5 more bytes".
  if (shown < text.size())
    out += "[... " + std::to_string(text.size() - shown) + " more bytes]";
  return out;
}

// A backslash or double quote is printable and leaves the path plain. Any other escape quotes the
// whole path, and then its backslashes come out doubled.
std::string displayPath(std::string_view path) {
  bool plain = true;
  forEachRune(path, [&](utf8proc_int32_t rune, std::string_view) {
    if (rune < 0 || !isPrintable(rune))
      plain = false;
  });
  return plain ? std::string(path) : quote(path);
}

// A tab may stand raw between back quotes, but a back quote itself forces quote().
std::string backQuote(std::string_view text) {
  bool plain = true;
  forEachRune(text, [&](utf8proc_int32_t rune, std::string_view) {
    if (rune < 0 || rune == '`' || (rune != '\t' && !isPrintable(rune)))
      plain = false;
  });
  if (!plain)
    return quote(text);
  std::string out;
  out.reserve(text.size() + 2);
  out.append("`").append(text).append("`");
  return out;
}

}  // namespace base
