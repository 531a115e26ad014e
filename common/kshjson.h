// JSON text for the answers that clients ask to have as JSON (catalog.json, JSON result rows).
// Strings are written so that a strict parser reads them back: quotes, backslashes and control
// characters escaped, and any byte sequence that is not UTF-8 replaced by U+FFFD, one per bad
// byte, so that a hub value in another code page still gives a valid document.
#pragma once

#include <cstddef>
#include <string>

// The most bytes KSH_JsonEscape writes for n bytes of input (6 per byte: "\u001f").
inline size_t KSH_JsonEscapeBound(size_t n) { return 6 * n; }

// Writes the escaped form of text[0..n) (without the surrounding quotes) to out, which has room
// for KSH_JsonEscapeBound(n) bytes. NUL bytes are dropped. Returns the count written.
size_t KSH_JsonEscape(const char *text, size_t n, char *out);

// Appends text[0..n) as a quoted JSON string to *out.
void KSH_JsonAppendString(std::string *out, const char *text, size_t n);
void KSH_JsonAppendString(std::string *out, const char *text);
