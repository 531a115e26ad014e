// HTTP Basic credentials. The header is decoded into fixed fields no wider than the logon block,
// so that nothing of it is allocated, and everything decoded is wiped once copied.
#include "server/request/kshauth.h"

#include <cstring>
#include <strings.h>

#include "common/kshrc.h"

namespace {

// The decoded form is "user:password", at most 16 + 1 + 16 bytes; its base64 text at most 44.
constexpr size_t kMaxDecoded = 2 * WSQL_AUTH_FIELD + 1;
constexpr size_t kMaxEncoded = (kMaxDecoded + 2) / 3 * 4;

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes n base64 characters (padding included) into out; the decoded length, or -1 for a text
// that is not canonical base64 (a length that is not a multiple of four, a stray character,
// padding inside the text, or bits left over after the last byte).
long decode(const char *text, size_t n, unsigned char *out, size_t cap) {
  if (n == 0 || n % 4 != 0) return -1;
  size_t pad = 0;
  if (text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  size_t len = 0;
  for (size_t i = 0; i < n; i += 4) {
    int v[4];
    for (size_t k = 0; k < 4; ++k) {
      bool padding = i + k >= n - pad;
      v[k] = padding ? 0 : sextet(static_cast<unsigned char>(text[i + k]));
      if (v[k] < 0) return -1;
    }
    unsigned long bits = (static_cast<unsigned long>(v[0]) << 18) | (static_cast<unsigned long>(v[1]) << 12) |
                         (static_cast<unsigned long>(v[2]) << 6) | static_cast<unsigned long>(v[3]);
    size_t bytes = i + 4 < n ? 3 : 3 - pad;
    if (bytes < 3 && (bits & ((1ul << (8 * (3 - bytes))) - 1)) != 0) return -1;
    for (size_t k = 0; k < bytes; ++k) {
      if (len >= cap) return -1;
      out[len++] = static_cast<unsigned char>(bits >> (16 - 8 * k));
    }
  }
  return static_cast<long>(len);
}

bool hasControl(const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < 0x20 || p[i] == 0x7F) return true;
  return false;
}

// Wipes memory in a way the compiler may not drop as a dead store.
void wipe(void *p, size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n--) *v++ = 0;
}

}  // namespace

WSQL_BasicCredentials::~WSQL_BasicCredentials() { wipe(password, sizeof password); }

int WSQL_ParseBasicAuth(const char *header, WSQL_BasicCredentials *out) {
  wipe(out->userid, sizeof out->userid);
  wipe(out->password, sizeof out->password);
  if (header == nullptr) return KSH_NOTFOUND;
  const char *p = header;
  while (*p == ' ' || *p == '\t') ++p;
  const char *scheme = p;
  while (*p && *p != ' ' && *p != '\t') ++p;
  size_t schemeLen = static_cast<size_t>(p - scheme);
  if (schemeLen != 5 || strncasecmp(scheme, "Basic", 5) != 0) return KSH_NOTFOUND;
  while (*p == ' ' || *p == '\t') ++p;
  const char *token = p;
  while (*p && *p != ' ' && *p != '\t') ++p;
  size_t tokenLen = static_cast<size_t>(p - token);
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0' || tokenLen == 0 || tokenLen > kMaxEncoded) return KSH_FAILED;

  unsigned char plain[kMaxEncoded] = {};
  long n = decode(token, tokenLen, plain, sizeof plain);
  int rc = KSH_FAILED;
  const unsigned char *colon = n > 0 ? static_cast<const unsigned char *>(memchr(plain, ':', static_cast<size_t>(n)))
                                     : nullptr;
  if (colon != nullptr && !hasControl(plain, static_cast<size_t>(n))) {
    size_t userLen = static_cast<size_t>(colon - plain);
    size_t passLen = static_cast<size_t>(n) - userLen - 1;
    if (userLen > 0 && userLen <= WSQL_AUTH_FIELD && passLen <= WSQL_AUTH_FIELD) {
      memcpy(out->userid, plain, userLen);
      memcpy(out->password, colon + 1, passLen);
      rc = KSH_OK;
    }
  }
  wipe(plain, sizeof plain);
  return rc;
}

char *WSQL_BasicRealm(const char *name, char *out, size_t cap) {
  if (cap == 0) return out;
  size_t n = 0;
  for (const char *p = name ? name : ""; *p && n + 1 < cap; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out[n++] = (c < 0x20 || c == 0x7F || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
  }
  out[n] = '\0';
  return out;
}
