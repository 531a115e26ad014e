// The access log (see kshaccess.h): the HTTP service's record of each exchange as one combined
// log line, written through the shared log file layer.
#include "server/http/kshaccess.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "platform/ksh_env.h"
#include "platform/ksh_http.h"
#include "platform/ksh_logfile.h"
#include "platform/ksh_sys.h"

namespace {

KSH_LogFile gAccess("access log");

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An item name as the query-string parser reads it: "+" a blank, "%HH" its byte.
std::string decodedName(const char *p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '+') {
      out.push_back(' ');
    } else if (p[i] == '%' && i + 2 < n && hexValue(p[i + 1]) >= 0 && hexValue(p[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(p[i + 1]) * 16 + hexValue(p[i + 2])));
      i += 2;
    } else {
      out.push_back(p[i]);
    }
  }
  return out;
}

// Appends text as a quoted-string field would hold it: \xHH for the quote, the backslash and
// bytes outside printable ASCII.
void appendEscaped(std::string *out, const char *text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (*p == '"' || *p == '\\' || *p < 0x20 || *p >= 0x7F) {
      out->append("\\x");
      out->push_back(kHex[*p >> 4]);
      out->push_back(kHex[*p & 0xF]);
    } else {
      out->push_back(static_cast<char>(*p));
    }
  }
}

void appendField(std::string *out, const char *text) {
  out->push_back('"');
  if (text == nullptr || *text == '\0') out->push_back('-');
  else appendEscaped(out, text);
  out->push_back('"');
}

void observe(const KSH_HttpExchange *e) {
  std::string line = WSQL_AccessLogLine(*e);
  (void)gAccess.write(line.data(), line.size());
}

}  // namespace

std::string WSQL_MaskPasswordItems(const char *target) {
  std::string t = target ? target : "";
  size_t q = t.find('?');
  if (q == std::string::npos) return t;
  std::string out = t.substr(0, q + 1);
  size_t at = q + 1;
  while (at <= t.size()) {
    size_t end = t.find('&', at);
    if (end == std::string::npos) end = t.size();
    size_t eq = t.find('=', at);
    if (eq != std::string::npos && eq < end &&
        strcasecmp(decodedName(t.data() + at, eq - at).c_str(), "password") == 0) {
      out.append(t, at, eq - at + 1).append("***");
    } else {
      out.append(t, at, end - at);
    }
    if (end == t.size()) break;
    out.push_back('&');
    at = end + 1;
  }
  return out;
}

std::string WSQL_AccessLogLine(const KSH_HttpExchange &e) {
  std::string line;
  line.reserve(256);
  line.append(e.client && *e.client ? e.client : "-").append(" - - [");
  time_t now = static_cast<time_t>(KSH_NowMillis() / 1000);
  struct tm tm = KSH_LocalTime(now);
  char when[64];
  strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  line.append(when).append("] \"");
  appendEscaped(&line, e.method ? e.method : "-");
  line.push_back(' ');
  appendEscaped(&line, WSQL_MaskPasswordItems(e.target).c_str());
  line.push_back(' ');
  appendEscaped(&line, e.version ? e.version : "HTTP/1.1");
  char numbers[64];
  snprintf(numbers, sizeof numbers, "\" %d %llu ", e.status, e.bytes);
  line.append(numbers);
  appendField(&line, e.referer);
  line.push_back(' ');
  appendField(&line, e.userAgent);
  snprintf(numbers, sizeof numbers, " %.3f\n", static_cast<double>(e.micros) / 1e6);
  line.append(numbers);
  return line;
}

int WSQL_AccessLogOpen() {
  std::string path = KSH_GetEnvString("KSH_ACCESS_LOG", "");
  int rc = gAccess.open(path.c_str());
  KSH_HttpSetObserver(gAccess.enabled() ? observe : nullptr);
  return rc;
}

void WSQL_AccessLogClose() {
  KSH_HttpSetObserver(nullptr);
  gAccess.close();
}
