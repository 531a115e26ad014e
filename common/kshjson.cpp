// JSON string escaping, byte by byte with a table for the common case of plain ASCII.
#include "common/kshjson.h"

#include <cstring>

namespace {

// The length of the UTF-8 sequence starting at s (at most n bytes), 0 when it is not one:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8Length(const unsigned char *s, size_t n) {
  unsigned char c = s[0];
  size_t len;
  unsigned min;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    min = 0x80;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    min = 0x800;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    min = 0x10000;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

const char kHex[] = "0123456789abcdef";

// Byte classes: 0 copied as it is, 1 escaped, 2 the start of a multi-byte character (checked).
struct ByteClasses {
  unsigned char of[256];
  ByteClasses() : of() {
    for (int c = 0; c < 0x20; ++c) of[c] = 1;
    of[static_cast<unsigned char>('"')] = 1;
    of[static_cast<unsigned char>('\\')] = 1;
    for (int c = 0x80; c < 0x100; ++c) of[c] = 2;
  }
};
const ByteClasses kClass;

}  // namespace

size_t KSH_JsonEscape(const char *text, size_t n, char *out) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  char *p = out;
  size_t i = 0;
  while (i < n) {
    // Runs of plain bytes, the common case, go in one copy.
    size_t run = i;
    while (run < n && kClass.of[s[run]] == 0) ++run;
    if (run > i) {
      memcpy(p, s + i, run - i);
      p += run - i;
      i = run;
      if (i == n) break;
    }
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t len = utf8Length(s + i, n - i);
      if (len == 0) {
        memcpy(p, "\xEF\xBF\xBD", 3);  // U+FFFD for a byte that starts no UTF-8 character
        p += 3;
        ++i;
      } else {
        memcpy(p, s + i, len);
        p += len;
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': *p++ = '\\'; *p++ = '"'; break;
      case '\\': *p++ = '\\'; *p++ = '\\'; break;
      case '\n': *p++ = '\\'; *p++ = 'n'; break;
      case '\r': *p++ = '\\'; *p++ = 'r'; break;
      case '\t': *p++ = '\\'; *p++ = 't'; break;
      case '\0': break;
      default:
        memcpy(p, "\\u00", 4);
        p[4] = kHex[c >> 4];
        p[5] = kHex[c & 0x0F];
        p += 6;
    }
  }
  return static_cast<size_t>(p - out);
}

void KSH_JsonAppendString(std::string *out, const char *text, size_t n) {
  size_t at = out->size();
  out->resize(at + 2 + KSH_JsonEscapeBound(n));
  char *p = &(*out)[at];
  *p++ = '"';
  size_t w = KSH_JsonEscape(text, n, p);
  p[w] = '"';
  out->resize(at + 2 + w);
}

void KSH_JsonAppendString(std::string *out, const char *text) {
  KSH_JsonAppendString(out, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}
