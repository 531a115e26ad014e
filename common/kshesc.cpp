// The XML escaper: one table of replacements, chosen by flags.
#include "common/kshesc.h"

#include <cstring>

// Turns XML special characters into entities: this function decides about one byte,
// KSH_XmlEscapeAppend applies it along a text, and both KSH_XmlEscape forms collect the result in
// a new string. A null return means the byte is kept, which differs from "" with length 0, a byte
// that vanishes.
const char *KSH_XmlEntity(unsigned char c, unsigned flags, size_t *len) {
  switch (c) {
    case '&': *len = 5; return "&amp;";
    case '<': *len = 4; return "&lt;";
    case '>': *len = 4; return "&gt;";
    case '"':
      if ((flags & KSH_ESC_QUOT) == 0) return nullptr;
      *len = 6;
      return "&quot;";
    case '\'':
      if ((flags & KSH_ESC_APOS) == 0) return nullptr;
      *len = 6;
      return "&apos;";
    case '\0':
      if ((flags & KSH_ESC_DROP_NUL) == 0) return nullptr;
      *len = 0;
      return "";
    case '\n':
    case '\r':
      if ((flags & KSH_ESC_LINE_SPACE) == 0) return nullptr;
      *len = 1;
      return " ";
    default: return nullptr;
  }
}

void KSH_XmlEscapeAppend(std::string *out, const char *s, size_t n, unsigned flags) {
  size_t from = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t len = 0;
    const char *rep = KSH_XmlEntity(static_cast<unsigned char>(s[i]), flags, &len);
    if (rep == nullptr) continue;
    // Unchanged bytes are copied as a run when a replacement interrupts them: for ab<c, first ab,
    // then the entity, and c after the loop.
    out->append(s + from, i - from);
    out->append(rep, len);
    from = i + 1;
  }
  out->append(s + from, n - from);
}

std::string KSH_XmlEscape(const char *s, unsigned flags) {
  std::string out;
  if (s != nullptr) KSH_XmlEscapeAppend(&out, s, strlen(s), flags);
  return out;
}

std::string KSH_XmlEscape(const std::string &s, unsigned flags) {
  std::string out;
  KSH_XmlEscapeAppend(&out, s.data(), s.size(), flags);
  return out;
}
