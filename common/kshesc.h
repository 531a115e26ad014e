// The XML escaper. Every writer that puts a text into XML or HTML (answers, error pages, the
// hubs file, override documents, the command-line client's requests) escapes it here, so that
// the set of characters replaced is chosen by flags in one place instead of copied per writer.
#pragma once

#include <cstddef>
#include <string>

// What is replaced besides & < > (always replaced by &amp; &lt; &gt;).
enum : unsigned {
  KSH_ESC_QUOT = 0x1,        // " becomes &quot;
  KSH_ESC_APOS = 0x2,        // ' becomes &apos;
  KSH_ESC_DROP_NUL = 0x4,    // a NUL byte is dropped
  KSH_ESC_LINE_SPACE = 0x8,  // CR and LF become a space
  KSH_ESC_TEXT = 0,          // character data where quotes may stay
  KSH_ESC_ALL = KSH_ESC_QUOT | KSH_ESC_APOS,  // the five XML characters
};

// The replacement of byte c under flags, its length in *len; null when c stays as it is. A
// dropped NUL gives "" with *len 0.
const char *KSH_XmlEntity(unsigned char c, unsigned flags, size_t *len);

// Appends n bytes of s to *out, escaped under flags.
void KSH_XmlEscapeAppend(std::string *out, const char *s, size_t n, unsigned flags);

// The escaped form of s under flags; a null s gives "".
std::string KSH_XmlEscape(const char *s, unsigned flags);
std::string KSH_XmlEscape(const std::string &s, unsigned flags);
