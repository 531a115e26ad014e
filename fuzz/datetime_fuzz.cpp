// Fuzz target of the date/time variable of export file names and filter values ("exp_$yymodd$.xml")
// and of the hub time stamp. Any text is read for its variable; the variable found is replaced
// into an output area of a fuzzed size (allocated to that size, so an overrun is seen). The
// result must be the text with the variable's tokens turned into two digits each (unknown tokens
// as written), or status 7 with an empty output when it does not fit; the time stamp is always
// sixteen digits.
//
// Input: two bytes of output size, four bytes of time (seconds after 1970, up to 2106), the text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/kshrc.h"
#include "common/kshutil.h"

namespace {

bool twoDigits(const char *p) {
  return std::isdigit(static_cast<unsigned char>(p[0])) && std::isdigit(static_cast<unsigned char>(p[1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  const size_t outSize = (static_cast<size_t>(data[0]) << 8 | data[1]) % 1024;
  const time_t t = static_cast<time_t>(static_cast<uint32_t>(data[2]) << 24 | static_cast<uint32_t>(data[3]) << 16 |
                                       static_cast<uint32_t>(data[4]) << 8 | data[5]);
  const std::string input(reinterpret_cast<const char *>(data + 6), size - 6);
  const char *text = input.c_str();  // up to the first NUL, as every caller passes it
  const size_t len = std::strlen(text);

  dateTimeVariableParms parms;
  int rc = parseDateTimeVariable(text, &parms);
  if (rc != KSH_OK && rc != KSH_NOTFOUND && rc != KSH_FAILED) std::abort();
  if (rc != KSH_OK && parms.start != -1) std::abort();
  if (rc == KSH_OK) {
    const size_t start = static_cast<size_t>(parms.start);
    if (parms.start < 0 || start >= len || parms.end <= start + 1 || parms.end > len) std::abort();
    if (text[start] != '$' || text[parms.end - 1] != '$') std::abort();
    if (parms.count > WSQL_DT_MAX_TOKENS) std::abort();
    if (std::memchr(text, '$', start) != nullptr) std::abort();  // the first variable
    for (size_t i = 0; i < parms.count; ++i)
      if (parms.codes[i] > WSQL_DT_SECOND) std::abort();
  }

  char *out = static_cast<char *>(std::malloc(outSize > 0 ? outSize : 1));
  if (out == nullptr) return 0;
  int irc = insertDateTimeValueAt(text, out, outSize, &parms, t);
  if (outSize == 0) {
    if (irc != KSH_NOMEM) std::abort();
  } else if (irc == KSH_NOMEM) {
    if (out[0] != '\0') std::abort();
  } else if (irc != KSH_OK) {
    std::abort();
  } else {
    const size_t outLen = strnlen(out, outSize);
    if (outLen >= outSize) std::abort();  // not terminated inside the area
    if (parms.start < 0) {
      if (std::strcmp(out, text) != 0) std::abort();
    } else {
      const size_t start = static_cast<size_t>(parms.start);
      const size_t tail = len - parms.end;
      if (outLen != start + 2u * parms.count + tail) std::abort();
      if (std::memcmp(out, text, start) != 0) std::abort();
      if (std::memcmp(out + start + 2u * parms.count, text + parms.end, tail) != 0) std::abort();
      for (size_t i = 0; i < parms.count; ++i) {
        const char *o = out + start + 2 * i;
        if (parms.codes[i] == WSQL_DT_UNKNOWN) {
          if (std::memcmp(o, text + start + 1 + 2 * i, 2) != 0) std::abort();
        } else if (!twoDigits(o)) {
          std::abort();
        }
      }
    }
  }
  std::free(out);

  char stamp[WSQL_TIMESTAMP_LEN + 1];
  if (genTimeStampAt(stamp, t) != WSQL_TIMESTAMP_LEN || std::strlen(stamp) != WSQL_TIMESTAMP_LEN) std::abort();
  for (int i = 0; i < WSQL_TIMESTAMP_LEN; ++i)
    if (!std::isdigit(static_cast<unsigned char>(stamp[i]))) std::abort();
  return 0;
}
