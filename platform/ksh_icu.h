// Our layer over ICU for the command-line face: whole-input regular expression matching,
// literal search-and-replace with regular expressions, the parent of a locale name, conversion
// between code pages, and counting characters of a text. Texts go in and out as bytes
// (std::string); UTF-16 stays inside this layer. ICU's headers appear only in ksh_icu.cpp.
//
// Result codes: KSH_ICU_OK (0) success, KSH_ICU_NONE (5) nothing there (no parent locale),
// KSH_ICU_FAILED (6) a pattern that does not compile, an unknown converter or a text that does
// not convert. Every function may be called from any thread; none keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum : int {
  KSH_ICU_OK = 0,
  KSH_ICU_NONE = 5,
  KSH_ICU_FAILED = 6,
};

// Matches the whole of text (UTF-8) against pattern (UTF-8, ICU syntax). *matched tells whether
// it matched; the result is KSH_ICU_FAILED when the pattern does not compile (*matched false).
[[nodiscard]] int KSH_IcuMatchWhole(const std::string &text, const std::string &pattern, bool *matched);

// Replaces every match of pattern in text by the literal replacement (no group references)
// into *out. On failure *out holds text unchanged and *icuStatus the ICU status.
[[nodiscard]] int KSH_IcuReplaceAll(const std::string &text, const std::string &pattern,
                                    const std::string &replacement, std::string *out, int *icuStatus);

// The parent of a locale name ("fr" for "fr_FR"). KSH_ICU_NONE when it has none (a bare language),
// KSH_ICU_FAILED with *icuStatus set when ICU fails.
[[nodiscard]] int KSH_IcuParentLocale(const char *locale, std::string *parent, int *icuStatus);

// Converts in from the code page fromName to toName (ICU converter names such as "UTF-8" or
// "cp437"). Characters that have no form in the target become its substitution character.
[[nodiscard]] int KSH_IcuConvert(const char *fromName, const char *toName, const std::string &in,
                                 std::string *out);

// Number of UTF-16 units of text once converted from the code page codepageName; the byte count
// when the text does not convert.
size_t KSH_IcuCharCount(const char *text, size_t len, const char *codepageName);

// Removes trailing blanks and tabs of a NUL-terminated UTF-16 string in place.
void KSH_IcuTrimEnd(uint16_t *text);

// Converts UTF-8 to NUL-terminated UTF-16 and back, for callers that work on 16-bit strings.
[[nodiscard]] int KSH_IcuToUtf16(const std::string &utf8, std::u16string *out);
[[nodiscard]] int KSH_IcuFromUtf16(const std::u16string &text, std::string *out);
