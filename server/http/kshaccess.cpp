// The access log (see kshaccess.h): the HTTP service's record of each exchange as one combined
// log line, written through the shared log file layer.
#include "server/http/kshaccess.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "platform/ksh_settings.h"
#include "platform/ksh_http.h"
#include "platform/ksh_logfile.h"
#include "platform/ksh_sys.h"

namespace {

// Buffered: the lines are written on the connection threads, which must not wait for the disk.
KSH_LogFile gAccess("access log", true);

// The time field of the current second, made once per second and thread (localtime takes a
// process-wide lock).
const char *timeField() {
  thread_local time_t second = -1;
  thread_local char text[64];
  time_t now = static_cast<time_t>(KSH_NowMillis() / 1000);
  if (now != second) {
    struct tm tm = KSH_LocalTime(now);
    strftime(text, sizeof text, "%d/%b/%Y:%H:%M:%S %z", &tm);
    second = now;
  }
  return text;
}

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
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p) {
    // Runs of plain characters go in at once.
    const unsigned char *run = p;
    while (*p && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x7F) ++p;
    out->append(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
    if (*p == '\0') break;
    char esc[4] = {'\\', 'x', kHex[*p >> 4], kHex[*p & 0xF]};
    out->append(esc, 4);
    ++p;
  }
}

void appendNumber(std::string *out, unsigned long long v) {
  char digits[24];
  std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
  out->append(digits, static_cast<size_t>(r.ptr - digits));
}

void appendField(std::string *out, const char *text) {
  out->push_back('"');
  if (text == nullptr || *text == '\0') out->push_back('-');
  else appendEscaped(out, text);
  out->push_back('"');
}

void observe(const KSH_HttpExchange *e) {
  thread_local std::string line;
  WSQL_AppendAccessLogLine(&line, *e);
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
  WSQL_AppendAccessLogLine(&line, e);
  return line;
}

void WSQL_AppendAccessLogLine(std::string *out, const KSH_HttpExchange &e) {
  std::string &line = *out;
  line.clear();
  line.append(e.client && *e.client ? e.client : "-").append(" - - [");
  line.append(timeField()).append("] \"");
  appendEscaped(&line, e.method ? e.method : "-");
  line.push_back(' ');
  // Most targets name no password item: they are written without a masked copy.
  const char *target = e.target ? e.target : "";
  if (strcasestr(target, "pass") != nullptr || strchr(target, '%') != nullptr)
    appendEscaped(&line, WSQL_MaskPasswordItems(target).c_str());
  else
    appendEscaped(&line, target);
  line.push_back(' ');
  appendEscaped(&line, e.version ? e.version : "HTTP/1.1");
  line.append("\" ");
  appendNumber(&line, static_cast<unsigned long long>(e.status > 0 ? e.status : 0));
  line.push_back(' ');
  appendNumber(&line, e.bytes);
  line.push_back(' ');
  appendField(&line, e.referer);
  line.push_back(' ');
  appendField(&line, e.userAgent);
  // Seconds with three decimals, rounded to the millisecond.
  unsigned long long ms = e.micros > 0 ? (static_cast<unsigned long long>(e.micros) + 500) / 1000 : 0;
  line.push_back(' ');
  appendNumber(&line, ms / 1000);
  char frac[5] = {'.', static_cast<char>('0' + ms % 1000 / 100), static_cast<char>('0' + ms % 100 / 10),
                  static_cast<char>('0' + ms % 10), '\n'};
  line.append(frac, 5);
}

int WSQL_AccessLogOpen() {
  std::string path = KSH_SettingString("KSH_ACCESS_LOG");
  int rc = gAccess.open(path.c_str());
  KSH_HttpSetObserver(gAccess.enabled() ? observe : nullptr);
  return rc;
}

void WSQL_AccessLogClose() {
  KSH_HttpSetObserver(nullptr);
  gAccess.close();
}
