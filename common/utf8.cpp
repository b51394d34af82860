/*
 * Checks UTF-8 strictly and, for text already known to be valid, counts code points and trims
 * white space. The checker does its own decoding; counting and trimming share a lenient decoder
 * that reports no errors, so text of unknown origin has to pass the check first.
 */
#include "common/utf8.h"

#include <cstdint>

namespace tarno {

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return false;
    if (s.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Each length has a minimum value, which rules out longer spellings of a smaller code point:
    // C0 80 decodes to 0, below 0x80, and is refused.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

namespace {

// Decodes one sequence at s[i] of text known to be valid UTF-8.
size_t runeAt(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  // A sequence cut off by the end is taken as one byte, which keeps the reads below inside s.
  if (i + n > s.size()) n = 1;
  cp = n == 1 ? c : c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

}  // namespace

bool unicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += runeAt(s, i, cp);
    n++;
  }
  return n;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    size_t n = runeAt(s, b, cp);
    if (!unicodeSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Backs up over continuation bytes to the lead byte: for a trailing U+3000, stored as E3 80
    // 80, start moves back two places.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    char32_t cp;
    runeAt(s, start, cp);
    if (!unicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace tarno
