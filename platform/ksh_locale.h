// The process's locale as the command-line face uses it: the locale name that picks the message
// catalog directory and the terminal's code page that messages are converted to. The locale comes
// from the environment (LC_ALL, then LC_MESSAGES, then LANG, as POSIX orders them), for example
// "fr_FR.UTF-8" gives the name "fr_FR" and the code page 1208.
//
// Code pages are numbered: 1208 UTF-8, 819 ISO-8859-1, 923 ISO-8859-15, 367 US-ASCII,
// 1252 Windows Latin 1, 437 the PC code page used when there is no locale; any other number n is
// handed to the converter as "cpN".
// Result codes: 0 success, 5 no locale, 6 a text that does not convert. Any thread may call.
#pragma once

#include <string>

enum : int {
  KSH_CP_UTF8 = 1208,
  KSH_CP_DEFAULT = 437,  // used when the process has no locale
};

struct KSH_Locale {
  int codepage;   // the terminal's code page
  char name[64];  // language and territory, such as "en_US" or "fr"
};

// Fills *out from the environment. 5 when it names no locale ("C", "POSIX", unset) or a name
// that is not made of letters, digits, "_" and "-" (it becomes part of a file path).
[[nodiscard]] int KSH_GetProcessLocale(KSH_Locale *out);

// The converter name of a code page number.
std::string KSH_CodepageName(int codepage);

// Translates text from code page fromCp to toCp into *out. On failure *out is the text unchanged
// and the result is 6.
[[nodiscard]] int KSH_TranslateCodepage(int fromCp, int toCp, const std::string &text, std::string *out);
