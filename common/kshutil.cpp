// String, date/time-variable and time-stamp utilities.
#include "common/kshutil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/kshrc.h"
#include "platform/ksh_sys.h"

namespace {

// Compares, copies and trims C strings, fills date/time variables, builds hub time stamps and
// writes JSON strings. The comparisons convert each character through an unsigned char, which
// keeps bytes above 0x7F in the range toupper accepts. For a variable, parseDateTimeVariable
// records offsets and token codes, and insertDateTimeValueAt later uses them on the same text with
// one local time. The routines keep no state between calls.
int upper(const char *p) { return std::toupper(static_cast<unsigned char>(*p)); }

// Token table of the date/time variable; "mm" depends on the token before it and is handled apart.
struct DtToken {
  // Held in capitals, because tokenCode converts the text's letters to upper case before it
  // compares them.
  char a, b;
  unsigned char code;
};
const DtToken kDtTokens[] = {
    {'Y', 'Y', WSQL_DT_YEAR}, {'M', 'O', WSQL_DT_MONTH},  {'D', 'D', WSQL_DT_DAY},
    {'H', 'H', WSQL_DT_HOUR}, {'M', 'I', WSQL_DT_MINUTE}, {'S', 'S', WSQL_DT_SECOND},
};

// The code of the token a b, given the code of the token before it (-1 for the first token).
// -1 when the token makes the variable malformed.
int tokenCode(char a, char b, int previous) {
  int ua = std::toupper(static_cast<unsigned char>(a));
  int ub = std::toupper(static_cast<unsigned char>(b));
  // "mm" takes its meaning from the token just before it: in "yymm" it is the month, in "hhmm" the
  // minute. After a day, for example, it has none, and the variable is malformed.
  if (ua == 'M' && ub == 'M') {
    if (previous == WSQL_DT_YEAR) return WSQL_DT_MONTH;
    if (previous == WSQL_DT_HOUR) return WSQL_DT_MINUTE;
    return -1;
  }
  for (const DtToken &t : kDtTokens)
    if (t.a == ua && t.b == ub) return t.code;
  // Zero rather than a negative value: an unknown pair is accepted here, and insertDateTimeValueAt
  // later copies its two letters through.
  return WSQL_DT_UNKNOWN;
}

// Returns -1 for a code without a field, which tells the caller to keep the token's letters. The
// year is reduced to two digits: tm_year 124 (2024) gives 24.
int fieldValue(const struct tm &tm, unsigned char code) {
  switch (code) {
    case WSQL_DT_YEAR: return tm.tm_year % 100;
    case WSQL_DT_MONTH: return tm.tm_mon + 1;
    case WSQL_DT_DAY: return tm.tm_mday;
    case WSQL_DT_HOUR: return tm.tm_hour;
    case WSQL_DT_MINUTE: return tm.tm_min;
    case WSQL_DT_SECOND: return tm.tm_sec;
    default: return -1;
  }
}

}  // namespace

int WSQL_CaseCompare(const char *a, const char *b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (;; ++a, ++b) {
    int d = upper(a) - upper(b);
    // With d zero both characters are equal, so a NUL in a means that b ends here too.
    if (d != 0 || *a == '\0') return d;
  }
}

int WSQL_NCaseCompare(const char *a, const char *b, size_t n) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (size_t i = 0; i < n; ++i, ++a, ++b) {
    int d = upper(a) - upper(b);
    if (d != 0 || *a == '\0') return d;
  }
  return 0;
}

char *WSQL_Strdup(const char *s, size_t len) {
  if (s == nullptr) return nullptr;
  // strnlen stops at len, so with a non-zero len the source needs no terminator.
  size_t n = len == 0 ? std::strlen(s) : strnlen(s, len);
  char *p = static_cast<char *>(std::malloc(n + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

char *WSQL_CopyUnpad(char *dst, const char *src, size_t len) {
  if (src == nullptr) {
    if (dst) *dst = '\0';
    return dst;
  }
  size_t n = len == 0 ? std::strlen(src) : strnlen(src, len);
  while (n > 0 && src[n - 1] == ' ') --n;
  // In place, the terminator goes to src[n]. When no blank is dropped n can equal len, so the
  // buffer must have a writable byte behind the len characters.
  if (dst == nullptr) {
    char *s = const_cast<char *>(src);
    s[n] = '\0';
    return s;
  }
  // memmove rather than memcpy, so dst may overlap src.
  std::memmove(dst, src, n);
  dst[n] = '\0';
  return dst;
}

int parseDateTimeVariable(const char *text, dateTimeVariableParms *parms) {
  std::memset(parms, 0, sizeof *parms);
  parms->start = -1;
  if (text == nullptr) return KSH_NOTFOUND;
  const char *open = std::strchr(text, '$');
  const char *close = open ? std::strchr(open + 1, '$') : nullptr;
  if (open == nullptr || close == nullptr) return KSH_NOTFOUND;
  size_t startOff = static_cast<size_t>(open - text);
  size_t endOff = static_cast<size_t>(close - text) + 1;
  // The start offset is stored as a signed 32-bit number, with -1 reserved for "no variable", so
  // larger offsets are refused before the casts.
  if (endOff > static_cast<size_t>(INT32_MAX)) return KSH_NOTFOUND;  // beyond any text we handle
  parms->start = static_cast<int32_t>(startOff);
  parms->end = static_cast<uint32_t>(endOff);

  const char *p = open + 1;
  int previous = -1;
  while (*p != '$') {
    // The end offset was already set from the closing "$", so the surplus tokens still belong to
    // the variable and vanish when it is replaced.
    if (parms->count == WSQL_DT_MAX_TOKENS) return KSH_OK;  // a seventh token: stop reading
    // An odd number of characters leaves a single one before the closing "$", as in "$yym$".
    // Setting start back to -1 makes a later insert copy the text unchanged.
    if (p[0] == '\0' || p[1] == '\0' || p[1] == '$') {
      parms->start = -1;
      return KSH_FAILED;
    }
    int code = tokenCode(p[0], p[1], previous);
    if (code < 0) {
      parms->start = -1;
      return KSH_FAILED;
    }
    parms->codes[parms->count++] = static_cast<unsigned char>(code);
    previous = code;
    p += 2;
  }
  parms->end = static_cast<uint32_t>(p - text) + 1;
  return KSH_OK;
}

int insertDateTimeValueAt(const char *text, char *out, size_t outSize, const dateTimeVariableParms *parms, time_t t) {
  if (out == nullptr || outSize == 0) return KSH_NOMEM;
  // Cleared before text is read, so out must not be the same buffer as text. It also leaves an
  // empty string behind on a later KSH_NOMEM.
  out[0] = '\0';
  if (text == nullptr) return KSH_OK;
  size_t textLen = std::strlen(text);
  // Offsets that do not fit this text, for instance because parms came from another string, count
  // as no variable. The checks also keep the subtractions below from wrapping.
  if (parms == nullptr || parms->start < 0 || static_cast<size_t>(parms->start) >= textLen ||
      parms->end > textLen || parms->end <= static_cast<uint32_t>(parms->start)) {
    if (textLen + 1 > outSize) return KSH_NOMEM;
    std::memcpy(out, text, textLen + 1);
    return KSH_OK;
  }
  size_t start = static_cast<size_t>(parms->start);
  size_t count = parms->count;
  if (count > static_cast<size_t>(WSQL_DT_MAX_TOKENS)) count = WSQL_DT_MAX_TOKENS;
  // Each token yields two characters and both dollar signs go. "exp_$yymodd$.xml" has start 4, end
  // 12 and length 16: 4 + 6 + 4 + 1 = 15 bytes.
  size_t need = start + 2 * count + (textLen - parms->end) + 1;
  if (need > outSize) return KSH_NOMEM;

  struct tm tm = KSH_LocalTime(t);
  char *o = out;
  std::memcpy(o, text, start);
  o += start;
  for (size_t i = 0; i < count; ++i) {
    int v = fieldValue(tm, parms->codes[i]);
    if (v < 0) {
      // an unrecognised token stands as written
      const char *tok = text + start + 1 + 2 * i;
      o[0] = tok < text + textLen ? tok[0] : '?';
      o[1] = tok + 1 < text + textLen ? tok[1] : '?';
    } else {
      o[0] = static_cast<char>('0' + (v / 10) % 10);
      o[1] = static_cast<char>('0' + v % 10);
    }
    o += 2;
  }
  // The extra byte carries the terminator of text along with the tail.
  std::memcpy(o, text + parms->end, textLen - parms->end + 1);
  return KSH_OK;
}

int insertDateTimeValue(const char *text, char *out, size_t outSize, const dateTimeVariableParms *parms) {
  return insertDateTimeValueAt(text, out, outSize, parms, std::time(nullptr));
}

int genTimeStampAt(char *out, time_t t) {
  // tm_year counts from 1900, so tm_year / 100 is the century digit. 7 March 2024, 09:05:02 has
  // tm_year 124 and gives "1240307090502000".
  struct tm tm = KSH_LocalTime(t);
  // "%1d%02d%02d%02d%02d%02d%02d000": century digit, then two digits per field
  const int fields[] = {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  char *o = out;
  *o++ = static_cast<char>('0' + (tm.tm_year / 100) % 10);
  for (int v : fields) {
    *o++ = static_cast<char>('0' + (v / 10) % 10);
    *o++ = static_cast<char>('0' + v % 10);
  }
  // Four bytes: three zeros in place of the milliseconds, and the terminating NUL.
  std::memcpy(o, "000", 4);
  return WSQL_TIMESTAMP_LEN;
}

int genTimeStamp(char *out) { return genTimeStampAt(out, std::time(nullptr)); }

// ---- JSON text -----------------------------------------------------------------------------------

namespace {

// Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0 when there is none.
size_t utf8SequenceLength(const unsigned char *p, size_t n) {
  unsigned char c = p[0];
  size_t len;
  unsigned int min;
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of a character below
  // 0x80. 0xF5 and above would lie past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
  unsigned int cp = c & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms such as E0 80 80, values past the Unicode range, and surrogates, which
  // UTF-8 may not encode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void WSQL_AppendJsonString(std::string *out, const char *text) {
  if (text == nullptr) {
    out->append("null");
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  size_t n = std::strlen(text);
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
      ++i;
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (size_t len = utf8SequenceLength(p + i, n - i)) {
      out->append(reinterpret_cast<const char *>(p + i), len);
      i += len;
    } else {
      // Skips a single byte, so a valid sequence that starts right after the bad byte is still
      // recognised.
      out->append("\\ufffd");
      ++i;
    }
  }
  out->push_back('"');
}
