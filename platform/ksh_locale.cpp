// Locale of the command-line process, read from the environment, and code-page translation of
// message texts through the ICU layer.
#include "platform/ksh_locale.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/ksh_settings.h"
#include "platform/ksh_icu.h"
#include "platform/ksh_trace.h"

// Splits the environment's locale value into a name and a code page number, and maps such numbers
// to converter names for translating text. Two tables carry this: one leads from a code set's
// spelling to its number, the other from the number to ICU's name. Both look-ups have a fallback,
// so an unknown entry does not stop the caller.
KSH_TRACE_UNIT("ksh_locale");

namespace {

struct CodesetName {
  const char *codeset;  // normalised: upper case, without "-" and "_"
  int codepage;
};

const CodesetName kCodesets[] = {
    {"UTF8", 1208},      {"ISO88591", 819},  {"ISO885915", 923}, {"ANSIX3.41968", 367},
    {"ASCII", 367},      {"USASCII", 367},   {"CP1252", 1252},   {"WINDOWS1252", 1252},
    {"CP437", 437},
};

struct CodepageName {
  int codepage;
  const char *converter;
};

const CodepageName kConverters[] = {
    {1208, "UTF-8"}, {819, "ISO-8859-1"}, {923, "ISO-8859-15"}, {367, "US-ASCII"}, {1252, "windows-1252"},
};

// Spelling variants meet in one key: "iso-8859-15" and "ISO8859_15" both become "ISO885915", which
// gives 923. Table entries must be written in that form to be found.
int codepageOf(const std::string &codeset) {
  std::string norm;
  for (char c : codeset)
    if (c != '-' && c != '_') norm.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  for (const CodesetName &e : kCodesets)
    if (norm == e.codeset) return e.codepage;
  // An unknown code set is taken as UTF-8.
  return KSH_CP_UTF8;
}

}  // namespace

int KSH_GetProcessLocale(KSH_Locale *out) {
  // On result 5 the caller finds an empty name and code page 0.
  std::memset(out, 0, sizeof *out);
  const char *value = nullptr;
  for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *v = KSH_SettingText(var);
    // An empty variable counts as unset. The first non-empty one decides alone: LC_ALL=C gives
    // result 5 even if LANG names a locale.
    if (v != nullptr && *v != '\0') {
      value = v;
      break;
    }
  }
  if (value == nullptr) return 5;
  std::string text(value);
  // "de_DE.ISO-8859-15@euro" loses "@euro", then splits at the first dot into "de_DE" and
  // "ISO-8859-15".
  std::string modifierless = text.substr(0, text.find('@'));
  size_t dot = modifierless.find('.');
  std::string name = modifierless.substr(0, dot);
  std::string codeset = dot == std::string::npos ? std::string() : modifierless.substr(dot + 1);
  // The size test leaves room for the NUL: 63 characters fit, 64 do not.
  if (name.empty() || name == "C" || name == "POSIX" || name.size() >= sizeof out->name) return 5;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
      KSH_TRC_ERR("Locale name [%s] is not usable and is ignored", value);
      return 5;
    }
  }
  std::snprintf(out->name, sizeof out->name, "%s", name.c_str());
  // A locale without a code set is ISO-8859-1 in the C library's tradition.
  out->codepage = codeset.empty() ? 819 : codepageOf(codeset);
  KSH_TRC(KSH_TRC_STEP, "Locale [%s] code page %d", out->name, out->codepage);
  return 0;
}

std::string KSH_CodepageName(int codepage) {
  for (const CodepageName &e : kConverters)
    if (e.codepage == codepage) return e.converter;
  return "cp" + std::to_string(codepage);
}

int KSH_TranslateCodepage(int fromCp, int toCp, const std::string &text, std::string *out) {
  // Equal code pages copy the bytes as they are, without checking that they are well formed.
  if (fromCp == toCp) {
    *out = text;
    return 0;
  }
  if (KSH_IcuConvert(KSH_CodepageName(fromCp).c_str(), KSH_CodepageName(toCp).c_str(), text, out) != KSH_ICU_OK) {
    KSH_TRC(KSH_TRC_STEP, "Translation from code page %d to %d failed, text kept", fromCp, toCp);
    *out = text;
    return 6;
  }
  return 0;
}
