// HTTP Basic credentials (RFC 7617): the user id and password a request carries in its
// Authorization header, for requests that may come without credentials in their query items or
// body. The front ends read them here and log on with them like any other credentials.
#pragma once

#include <cstddef>

// The widest user id and password the hub's logon block holds.
enum : size_t { WSQL_AUTH_FIELD = 16 };

struct WSQL_BasicCredentials {
  char userid[WSQL_AUTH_FIELD + 1] = {};
  char password[WSQL_AUTH_FIELD + 1] = {};
  WSQL_BasicCredentials() = default;
  // The password is wiped when the credentials end.
  ~WSQL_BasicCredentials();
  WSQL_BasicCredentials(const WSQL_BasicCredentials &) = delete;
  WSQL_BasicCredentials &operator=(const WSQL_BasicCredentials &) = delete;
};

// Reads the value of an Authorization header. 0 with *out filled (both fields terminated); 5 (no
// credentials) when header is null or names another scheme than Basic; 6 for a Basic header that
// is malformed: not canonical base64, no colon, an empty user id, a control character, or a user id
// or password longer than WSQL_AUTH_FIELD bytes. On 5 and 6 *out is cleared. Never traces the
// header, which holds the password. Records nothing.
[[nodiscard]] int WSQL_ParseBasicAuth(const char *header, WSQL_BasicCredentials *out);

// The realm text for a WWW-Authenticate: Basic challenge: name with every character that could
// end the quoted string or the header (quotes, backslashes, control characters) replaced by "_",
// at most cap - 1 characters, terminated. Returns out.
char *WSQL_BasicRealm(const char *name, char *out, size_t cap);
