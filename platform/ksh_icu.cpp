// ICU behind our own types: the command-line face matches argument values against regular
// expressions, rewrites message catalogs before parsing them, finds parent locales and converts
// messages to the terminal's code page through these few functions.
#include "platform/ksh_icu.h"

#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/uloc.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include "platform/ksh_trace.h"

// Widens byte texts to UTF-16, lets ICU work on them and narrows the results again, all within one
// call. Where a result's length is unknown, ICU is usually asked twice: first without a buffer, to
// learn the length, then with one of that size. U_BUFFER_OVERFLOW_ERROR is therefore the expected
// answer to the first call, and the status must be cleared before the second, because ICU
// functions do nothing when entered with a failing status. Owning pointers close patterns and
// converters on early returns too.
KSH_TRACE_UNIT("ksh_icu");

namespace {

// unique_ptr does not run its deleter on null, so a failed uregex_open needs no handling of its
// own.
struct RegexCloser {
  void operator()(URegularExpression *r) const { uregex_close(r); }
};
using RegexPtr = std::unique_ptr<URegularExpression, RegexCloser>;

struct ConverterCloser {
  void operator()(UConverter *c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Ill-formed UTF-8 does not fail: each bad sequence becomes U+FFFD. For "é" (2 bytes) the first
// call reports need = 1, and the second fills that one unit.
bool toUtf16(const std::string &utf8, std::u16string *out) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t need = 0;
  u_strFromUTF8WithSub(nullptr, 0, &need, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                       &status);
  // An empty text needs 0 units and gives only a warning here, which U_FAILURE does not count as
  // an error.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out->assign(static_cast<size_t>(need), u'\0');
  status = U_ZERO_ERROR;
  // The capacity need + 1 includes the string's own terminator slot, where ICU writes its NUL.
  u_strFromUTF8WithSub(reinterpret_cast<UChar *>(out->data()), need + 1, &need, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  return U_SUCCESS(status);
}

// Mirror of toUtf16; an unpaired surrogate becomes U+FFFD, which takes 3 bytes in UTF-8.
bool fromUtf16(const UChar *text, int32_t len, std::string *out) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t need = 0;
  u_strToUTF8WithSub(nullptr, 0, &need, text, len, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out->assign(static_cast<size_t>(need), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out->data(), need + 1, &need, text, len, 0xFFFD, nullptr, &status);
  return U_SUCCESS(status);
}

// Returns null on failure with the reason in *status, which must hold a success code on entry, or
// uregex_open does nothing.
RegexPtr compile(const std::string &pattern, UErrorCode *status) {
  std::u16string p;
  if (!toUtf16(pattern, &p)) {
    *status = U_INVALID_CHAR_FOUND;
    return nullptr;
  }
  UParseError pe;
  RegexPtr re(uregex_open(reinterpret_cast<const UChar *>(p.data()), static_cast<int32_t>(p.size()), 0, &pe,
                          status));
  if (U_FAILURE(*status)) return nullptr;
  return re;
}

}  // namespace

int KSH_IcuMatchWhole(const std::string &text, const std::string &pattern, bool *matched) {
  *matched = false;
  UErrorCode status = U_ZERO_ERROR;
  RegexPtr re = compile(pattern, &status);
  if (!re) {
    KSH_TRC_ERR("Regular expression [%s] does not compile: %s", pattern.c_str(), u_errorName(status));
    return KSH_ICU_FAILED;
  }
  std::u16string t;
  if (!toUtf16(text, &t)) return KSH_ICU_FAILED;
  // ICU keeps a pointer to the text instead of copying it, so t has to stay alive and unchanged
  // until matching is done.
  uregex_setText(re.get(), reinterpret_cast<const UChar *>(t.data()), static_cast<int32_t>(t.size()), &status);
  // uregex_matches succeeds only if the match covers the whole text: "[0-9]+" matches "12" but not
  // "12a".
  UBool m = uregex_matches(re.get(), 0, &status);
  if (U_FAILURE(status)) return KSH_ICU_FAILED;
  *matched = m != 0;
  return KSH_ICU_OK;
}

int KSH_IcuReplaceAll(const std::string &text, const std::string &pattern, const std::string &replacement,
                      std::string *out, int *icuStatus) {
  *out = text;
  *icuStatus = 0;
  UErrorCode status = U_ZERO_ERROR;
  RegexPtr re = compile(pattern, &status);
  std::u16string t, r;
  if (!re || !toUtf16(text, &t) || !toUtf16(replacement, &r)) {
    *icuStatus = static_cast<int>(status);
    return KSH_ICU_FAILED;
  }
  // The replacement is literal: "$" and "\" would otherwise refer to groups.
  std::u16string lit;
  // Puts a backslash before each special character, so "a$1" becomes "a\$1" and ICU inserts the
  // text "a$1" rather than group 1.
  for (char16_t c : r) {
    if (c == u'$' || c == u'\\') lit.push_back(u'\\');
    lit.push_back(c);
  }
  uregex_setText(re.get(), reinterpret_cast<const UChar *>(t.data()), static_cast<int32_t>(t.size()), &status);
  // With no buffer this only measures: need is the length of the whole text after replacement,
  // without the NUL.
  int32_t need = uregex_replaceAll(re.get(), reinterpret_cast<const UChar *>(lit.data()),
                                   static_cast<int32_t>(lit.size()), nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    *icuStatus = static_cast<int>(status);
    return KSH_ICU_FAILED;
  }
  std::vector<UChar> buf(static_cast<size_t>(need) + 1);
  status = U_ZERO_ERROR;
  // Goes back to the start of the text, so that the second pass sees the same matches as the
  // measuring pass.
  uregex_reset(re.get(), 0, &status);
  int32_t got = uregex_replaceAll(re.get(), reinterpret_cast<const UChar *>(lit.data()),
                                  static_cast<int32_t>(lit.size()), buf.data(), need + 1, &status);
  // got excludes the NUL, so the terminator does not end up in *out.
  if (U_FAILURE(status) || !fromUtf16(buf.data(), got, out)) {
    *icuStatus = static_cast<int>(status);
    *out = text;
    KSH_TRC(KSH_TRC_STEP, "Replacement of [%s] failed: length %d status %d required %d", pattern.c_str(), got,
            static_cast<int>(status), need);
    return KSH_ICU_FAILED;
  }
  return KSH_ICU_OK;
}

int KSH_IcuParentLocale(const char *locale, std::string *parent, int *icuStatus) {
  *icuStatus = 0;
  parent->clear();
  // ICU would take a null name as the default locale and return the parent of that.
  if (locale == nullptr) return KSH_ICU_NONE;
  char buf[ULOC_FULLNAME_CAPACITY + 1];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uloc_getParent(locale, buf, sizeof buf - 1, &status);
  // The not-terminated status is a warning that U_FAILURE lets through; it means the name filled
  // the buffer to its last character, and it is treated as a failure.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    *icuStatus = static_cast<int>(status);
    return KSH_ICU_FAILED;
  }
  // ICU gives an empty parent for a bare language: "fr_FR" yields "fr", and "fr" yields length 0.
  if (n <= 0) return KSH_ICU_NONE;
  parent->assign(buf, static_cast<size_t>(n));
  return KSH_ICU_OK;
}

// in and *out must be different strings, since *out is cleared before in is read.
int KSH_IcuConvert(const char *fromName, const char *toName, const std::string &in, std::string *out) {
  out->clear();
  if (in.empty()) return KSH_ICU_OK;
  UErrorCode status = U_ZERO_ERROR;
  // The two converters only check that the names are known; ucnv_convert below opens its own by
  // name.
  ConverterPtr from(ucnv_open(fromName, &status));
  if (U_FAILURE(status)) return KSH_ICU_FAILED;
  ConverterPtr to(ucnv_open(toName, &status));
  if (U_FAILURE(status)) return KSH_ICU_FAILED;
  // Worst case of any code page we meet is 4 bytes per UTF-16 unit; grow on overflow anyway.
  size_t cap = in.size() * 4 + 16;
  for (int tries = 0; tries < 4; ++tries) {
    out->assign(cap, '\0');
    status = U_ZERO_ERROR;
    int32_t n = ucnv_convert(toName, fromName, out->data(), static_cast<int32_t>(cap), in.data(),
                             static_cast<int32_t>(in.size()), &status);
    // On overflow n is the full length required, so the next try has room: n = 40 gives a capacity
    // of 56.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      cap = static_cast<size_t>(n) + 16;
      continue;
    }
    if (U_FAILURE(status)) break;
    // Cuts off the zero filler behind the n converted bytes.
    out->resize(static_cast<size_t>(n));
    return KSH_ICU_OK;
  }
  out->clear();
  return KSH_ICU_FAILED;
}

// Only measures, without storing the converted text. "é" in UTF-8 counts 1 for its 2 bytes, while
// a character above U+FFFF counts 2, as a surrogate pair.
size_t KSH_IcuCharCount(const char *text, size_t len, const char *codepageName) {
  if (text == nullptr || len == 0) return 0;
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr cnv(ucnv_open(codepageName, &status));
  // An unknown code page also falls back to the byte count.
  if (U_FAILURE(status)) return len;
  int32_t n = ucnv_toUChars(cnv.get(), nullptr, 0, text, static_cast<int32_t>(len), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return len;
  return static_cast<size_t>(n);
}

void KSH_IcuTrimEnd(uint16_t *text) {
  if (text == nullptr) return;
  // Finds the end, then overwrites blanks and tabs with NUL from the back: "ab" and two blanks go
  // from n = 4 to 2. A text of blanks alone becomes empty.
  size_t n = 0;
  while (text[n] != 0) ++n;
  while (n > 0 && (text[n - 1] == u' ' || text[n - 1] == u'\t')) text[--n] = 0;
}

int KSH_IcuToUtf16(const std::string &utf8, std::u16string *out) {
  return toUtf16(utf8, out) ? KSH_ICU_OK : KSH_ICU_FAILED;
}

int KSH_IcuFromUtf16(const std::u16string &text, std::string *out) {
  // The cast changes only the type name, as both are 16-bit units; the length is passed
  // explicitly, so embedded NULs are kept.
  return fromUtf16(reinterpret_cast<const UChar *>(text.data()), static_cast<int32_t>(text.size()), out)
             ? KSH_ICU_OK
             : KSH_ICU_FAILED;
}
