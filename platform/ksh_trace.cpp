// Trace facility: per-unit masks resolved lazily against the current configuration, lines
// written whole with one write call so that concurrent threads never interleave inside a line.
#include "platform/ksh_trace.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/ksh_settings.h"
#include "platform/ksh_sys.h"

namespace {

struct TraceConfig {
  unsigned defaultMask = KSH_TRC_ERROR;
  std::vector<std::pair<std::string, unsigned>> units;
  int fd = 2;
  bool ownsFd = false;
};

std::mutex gTraceMutex;            // guards gConfig and gGeneration changes
TraceConfig gConfig;               // guarded by gTraceMutex
std::atomic<unsigned> gGeneration{0};  // 0: not configured yet

unsigned parseMask(const std::string &s, unsigned dflt) {
  if (s.empty()) return dflt;
  char *end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (end == s.c_str()) return dflt;
  return static_cast<unsigned>(v);
}

std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

void configureLocked() {
  TraceConfig cfg;
  std::string masks = KSH_SettingString("KSH_TRACE");
  size_t pos = 0;
  while (pos <= masks.size()) {
    size_t comma = masks.find(',', pos);
    std::string item = trim(masks.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) {
        cfg.defaultMask = parseMask(item, cfg.defaultMask);
      } else {
        std::string unit = trim(item.substr(0, eq));
        unsigned m = parseMask(trim(item.substr(eq + 1)), 0);
        if (unit == "*")
          cfg.defaultMask = m;
        else
          cfg.units.emplace_back(unit, m);
      }
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  const char *file = KSH_SettingText("KSH_TRACE_FILE");
  if (file != nullptr && *file != '\0') {
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      cfg.fd = fd;
      cfg.ownsFd = true;
    }
  }
  if (gConfig.ownsFd) ::close(gConfig.fd);
  gConfig = std::move(cfg);
  unsigned g = gGeneration.load() + 1;
  if (g == 0) g = 1;
  gGeneration.store(g);
}

unsigned generation() {
  unsigned g = gGeneration.load(std::memory_order_acquire);
  if (g != 0) return g;
  std::lock_guard<std::mutex> guard(gTraceMutex);
  if (gGeneration.load() == 0) configureLocked();
  return gGeneration.load();
}

unsigned resolve(KSH_TraceUnit *unit) {
  unsigned g = generation();
  if (unit->generation.load(std::memory_order_acquire) == g) return unit->mask.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(gTraceMutex);
  unsigned m = gConfig.defaultMask;
  for (const auto &u : gConfig.units)
    if (u.first == unit->name) m = u.second;
  unit->mask.store(m, std::memory_order_relaxed);
  unit->generation.store(gGeneration.load(), std::memory_order_release);
  return m;
}

void writeLine(const std::string &line) {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(gConfig.fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string prefix(KSH_TraceUnit *unit, unsigned cls) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm t = KSH_LocalTime(tv.tv_sec);
  char buf[128];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%lu] %s(%02X) ", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000), KSH_ThreadId(),
           unit->name, cls & 0xFF);
  return buf;
}

bool ieq(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The mask that stands for every secret value, whatever its length.
const char kMask[] = "xxxxxxx";

// Names whose values are secrets: the server's own "password" items and every connection
// parameter that libpq itself hides (PQconndefaults marks them with "*"). Compared whole and in
// any letter case.
const char *const kSecretWords[] = {"password", "sslpassword", "oauth_client_secret"};
const size_t kLongestSecretWord = 19;

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<unsigned char>(std::tolower(c));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Width of the name character at k (0 when there is none): a letter, digit or "_", or a
// percent escape of one, since libpq decodes the keywords of a URI query.
size_t nameCharAt(const char *text, size_t len, size_t k, char *decoded) {
  unsigned char c = static_cast<unsigned char>(text[k]);
  if (std::isalnum(c) || c == '_') {
    *decoded = static_cast<char>(c);
    return 1;
  }
  if (c == '%' && k + 2 < len) {
    int hi = hexValue(static_cast<unsigned char>(text[k + 1]));
    int lo = hexValue(static_cast<unsigned char>(text[k + 2]));
    if (hi >= 0 && lo >= 0) {
      unsigned char d = static_cast<unsigned char>(hi * 16 + lo);
      if (std::isalnum(d) || d == '_') {
        *decoded = static_cast<char>(d);
        return 3;
      }
    }
  }
  return 0;
}

// HTTP authorization schemes whose credentials follow as one token ("Basic dXNlcjpwdw==").
const char *const kAuthSchemes[] = {"basic", "bearer"};

bool isAuthScheme(const std::string &name) {
  for (const char *w : kAuthSchemes) {
    size_t n = std::strlen(w);
    if (name.size() == n && ieq(name.data(), w, n)) return true;
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSecretWord(const std::string &name) {
  for (const char *w : kSecretWords) {
    size_t n = std::strlen(w);
    if (name.size() == n && ieq(name.data(), w, n)) return true;
  }
  return false;
}

// The end of a URI's authority (user information, host and port) that starts at i.
size_t authorityEnd(const char *text, size_t len, size_t i) {
  while (i < len && text[i] != '/' && text[i] != '?' && text[i] != '#' &&
         !std::isspace(static_cast<unsigned char>(text[i])) && !std::iscntrl(static_cast<unsigned char>(text[i])))
    ++i;
  return i;
}

// True when the name at offset i (just after "<" or a "prefix:") starts an opening tag.
bool openingTagAt(const char *text, size_t i) {
  size_t b = i;
  while (b > 0 && text[b - 1] != '<') {
    char c = text[b - 1];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-' || c == '.')) return false;
    --b;
  }
  return b > 0;  // text[b - 1] is '<'; a closing tag would have stopped the walk at '/'
}

// A value as libpq reads it from a connection string: without its backslash escapes.
std::string unescaped(const std::string &v) {
  std::string out;
  for (size_t k = 0; k < v.size(); ++k) {
    if (v[k] == '\\' && k + 1 < v.size()) ++k;
    out.push_back(v[k]);
  }
  return out;
}

std::string percentDecoded(const std::string &v) {
  std::string out;
  for (size_t k = 0; k < v.size(); ++k) {
    int hi = -1, lo = -1;
    if (v[k] == '%' && k + 2 < v.size()) {
      hi = hexValue(static_cast<unsigned char>(v[k + 1]));
      lo = hexValue(static_cast<unsigned char>(v[k + 2]));
    }
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      k += 2;
    } else {
      out.push_back(v[k]);
    }
  }
  return out;
}

// Copies text to out with every secret value replaced by the mask, and appends each replaced
// value (as written) to found when it is given. The secrets:
// - the password of a URI's user information, "scheme://user:password@host": up to the last "@"
//   of the authority, so that a password holding "@" is masked whole;
// - the value of a secret word (kSecretWords) used as a keyword, "word=value" or "word = 'value'"
//   (libpq connection strings, URI queries, query strings, attributes), up to "&" or a blank, or
//   the whole quoted value;
// - the text of an element named after a secret word, "<word>value</word>", with any prefix;
// - the credentials of an HTTP authorization, "Basic token" or "Bearer token".
void maskInto(const char *text, size_t len, std::string *out, std::vector<std::string> *found) {
  out->reserve(len);
  auto masked = [&](size_t from, size_t to) {
    if (found) found->emplace_back(text + from, to - from);
    *out += kMask;
  };
  size_t i = 0;
  while (i < len) {
    if (i + 3 <= len && text[i] == ':' && text[i + 1] == '/' && text[i + 2] == '/') {
      size_t start = i + 3;
      size_t end = authorityEnd(text, len, start);
      size_t at = end;
      while (at > start && text[at - 1] != '@') --at;
      out->append(text + i, 3);
      i = start;
      if (at > start) {
        size_t colon = start;
        while (colon < at - 1 && text[colon] != ':') ++colon;
        if (colon < at - 1) {
          out->append(text + start, colon + 1 - start);
          masked(colon + 1, at - 1);
          i = at - 1;
        }
      }
      continue;
    }
    char d = 0;
    size_t w = nameCharAt(text, len, i, &d);
    if (w == 0) {
      // A percent escape of anything else separates names as that character would.
      size_t n = text[i] == '%' && i + 2 < len && hexValue(static_cast<unsigned char>(text[i + 1])) >= 0 &&
                         hexValue(static_cast<unsigned char>(text[i + 2])) >= 0
                     ? 3
                     : 1;
      out->append(text + i, n);
      i += n;
      continue;
    }
    std::string name;
    size_t j = i;
    while (j < len && (w = nameCharAt(text, len, j, &d)) != 0) {
      if (name.size() <= kLongestSecretWord) name.push_back(d);
      j += w;
    }
    out->append(text + i, j - i);
    if (isAuthScheme(name) && j < len && text[j] == ' ') {
      size_t t = j;
      while (t < len && text[t] == ' ') ++t;
      size_t end = t;
      while (end < len && isTokenChar(static_cast<unsigned char>(text[end]))) ++end;
      if (end > t) {
        out->append(text + j, t - j);
        masked(t, end);
        i = end;
        continue;
      }
    }
    if (!isSecretWord(name)) {
      i = j;
      continue;
    }
    size_t k = j;
    while (k < len && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k < len && text[k] == '=') {
      size_t v = k + 1;
      while (v < len && (text[v] == ' ' || text[v] == '\t')) ++v;
      out->append(text + j, v - j);
      if (v < len && (text[v] == '"' || text[v] == '\'')) {
        char q = text[v];
        size_t end = v + 1;
        while (end < len && text[end] != q) end += (text[end] == '\\' && end + 1 < len) ? 2 : 1;
        out->push_back(q);
        masked(v + 1, end);
        if (end < len) out->push_back(q);
        i = end < len ? end + 1 : len;
      } else {
        size_t end = v;
        while (end < len && text[end] != '&' && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        masked(v, end);
        i = end;
      }
      continue;
    }
    // element: <word ...> value </...word>
    if (i > 0 && (text[i - 1] == '<' || text[i - 1] == ':') && openingTagAt(text, i) && j < len &&
        (text[j] == '>' || text[j] == '/' || std::isspace(static_cast<unsigned char>(text[j])))) {
      size_t gt = j;
      while (gt < len && text[gt] != '>') ++gt;
      if (gt < len && text[gt - 1] != '/') {
        out->append(text + j, gt - j + 1);
        size_t close = gt + 1;
        while (close < len && text[close] != '<') ++close;
        masked(gt + 1, close);
        i = close;
        continue;
      }
    }
    i = j;
  }
}

}  // namespace

bool KSH_TraceOn(KSH_TraceUnit *unit, unsigned cls) { return (resolve(unit) & cls) != 0; }

void KSH_TracePrint(KSH_TraceUnit *unit, unsigned cls, const char *fmt, ...) {
  char stackBuf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(stackBuf, sizeof stackBuf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string line = prefix(unit, cls);
  if (static_cast<size_t>(n) < sizeof stackBuf) {
    line.append(stackBuf, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    line += big;
  }
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeLine(line);
}

void KSH_TraceDump(KSH_TraceUnit *unit, unsigned cls, const char *label, const void *data, size_t len) {
  if (!KSH_TraceOn(unit, cls)) return;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  std::string out = prefix(unit, cls) + (label ? label : "dump") + " (" + std::to_string(len) + " bytes)\n";
  char buf[128];
  for (size_t off = 0; off < len; off += 16) {
    int k = snprintf(buf, sizeof buf, "  %08zx ", off);
    std::string hex(buf, static_cast<size_t>(k)), txt;
    for (size_t i = off; i < off + 16; ++i) {
      if (i < len) {
        snprintf(buf, sizeof buf, "%02x ", p[i]);
        hex += buf;
        txt.push_back(std::isprint(p[i]) ? static_cast<char>(p[i]) : '.');
      } else {
        hex += "   ";
      }
    }
    out += hex + " " + txt + "\n";
  }
  writeLine(out);
}

void KSH_TraceReconfigure() {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  configureLocked();
}

std::string KSH_MaskSecrets(const char *text, size_t len) {
  std::string out;
  if (text == nullptr) return out;
  maskInto(text, len, &out, nullptr);
  return out;
}

std::string KSH_MaskSecrets(const std::string &text) { return KSH_MaskSecrets(text.data(), text.size()); }

std::vector<std::string> KSH_SecretValues(const std::string &text) {
  std::vector<std::string> spans, values;
  std::string ignored;
  maskInto(text.data(), text.size(), &ignored, &spans);
  for (const std::string &v : spans) {
    if (v.empty()) continue;
    values.push_back(v);
    std::string plain = unescaped(v);
    if (plain != v && !plain.empty()) values.push_back(plain);
    std::string decoded = percentDecoded(plain);
    if (decoded != plain && !decoded.empty()) values.push_back(decoded);
  }
  // Longest first, so that a value holding another one is replaced whole.
  std::sort(values.begin(), values.end(), [](const std::string &a, const std::string &b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::string KSH_MaskValues(const std::string &text, const std::vector<std::string> &values) {
  std::string out = text;
  for (const std::string &v : values) {
    if (v.empty()) continue;
    size_t at = 0;
    while ((at = out.find(v, at)) != std::string::npos) {
      out.replace(at, v.size(), kMask);
      at += sizeof kMask - 1;
    }
  }
  return out;
}
