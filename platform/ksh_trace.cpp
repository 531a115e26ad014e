// Trace facility: per-unit masks resolved lazily against the current configuration, lines
// written whole with one write call so that concurrent threads never interleave inside a line.
#include "platform/ksh_trace.h"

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

#include "platform/ksh_env.h"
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
  std::string masks = KSH_GetEnvString("KSH_TRACE", "0x80");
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
  const char *file = KSH_GetEnv("KSH_TRACE_FILE", nullptr);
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
  static const char kMask[] = "xxxxxxx";
  static const char kWord[] = "password";
  const size_t w = sizeof kWord - 1;
  std::string out;
  if (text == nullptr) return out;
  out.reserve(len);
  size_t i = 0;
  while (i < len) {
    // URI user information: scheme://user:secret@host keeps the user and masks the secret
    if (i + 3 <= len && text[i] == ':' && text[i + 1] == '/' && text[i + 2] == '/') {
      size_t end = i + 3;
      while (end < len && text[end] != '@' && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
             !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '}' && text[end] != '"')
        ++end;
      if (end < len && text[end] == '@') {
        size_t colon = i + 3;
        while (colon < end && text[colon] != ':') ++colon;
        if (colon < end) {
          out.append(text + i, colon + 1 - i);
          out += kMask;
          i = end;
          continue;
        }
      }
      out.append(text + i, 3);
      i += 3;
      continue;
    }
    bool wordHere = i + w <= len && ieq(text + i, kWord, w) &&
                    (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'));
    if (!wordHere) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i + w;
    out.append(text + i, w);
    if (j < len && text[j] == '=') {
      // query-string item or attribute: password=value or password="value"
      out.push_back('=');
      ++j;
      if (j < len && (text[j] == '"' || text[j] == '\'')) {
        char q = text[j];
        size_t end = j + 1;
        while (end < len && text[end] != q) ++end;
        out.push_back(q);
        out += kMask;
        if (end < len) out.push_back(q);
        i = end < len ? end + 1 : len;
      } else {
        size_t end = j;
        while (end < len && text[end] != '&' && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        out += kMask;
        i = end;
      }
      continue;
    }
    // element: password ... > value </...password>
    if (i > 0 && (text[i - 1] == '<' || text[i - 1] == ':') && openingTagAt(text, i)) {
      size_t gt = j;
      while (gt < len && text[gt] != '>') ++gt;
      if (gt < len && text[gt - 1] != '/') {
        out.append(text + j, gt - j + 1);
        size_t close = gt + 1;
        while (close < len && text[close] != '<') ++close;
        out += kMask;
        i = close;
        continue;
      }
    }
    i = j;
  }
  return out;
}

std::string KSH_MaskSecrets(const std::string &text) { return KSH_MaskSecrets(text.data(), text.size()); }
