// The settings table (see ksh_settings.h) and its readers over the process environment.
#include "platform/ksh_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/ksh_env.h"

#ifndef KSH_SOURCE_DIR
// Holds the name, default, range and description of every setting in one constant table and reads
// the values from the environment. Each reader finds the table row by name and then asks
// KSH_GetEnv, falling back to the row's default. Text settings go through KSH_SettingText or
// KSH_SettingString; numbers go through KSH_SettingNumber, which also parses and checks the range,
// or through KSH_SettingLong for the value alone. Nothing is cached here, so each call looks at
// the environment again.
#define KSH_SOURCE_DIR "."
#endif

namespace {

// With kNone these are the limits of long itself, so a number that parses can never fall outside a
// range made of both.
constexpr long kAny = LONG_MAX;
constexpr long kNone = LONG_MIN;

// The three macros fill a row by position, so they must follow the field order of KSH_Setting. A
// text row has zeros for its number and range, which the text readers do not look at.
#define TEXT(name, dflt, doc) {name, KSH_SETTING_TEXT, dflt, 0, 0, 0, 0, doc}
// The text default is null, so KSH_SettingText gives null for an unset number and not its default.
#define NUMBER(name, dflt, lo, hi, doc) {name, KSH_SETTING_NUMBER, nullptr, dflt, lo, hi, 0, doc}
// For variables that belong to the system: no default, and a flag that tells them from the
// server's own settings.
#define SYSTEM(name, doc) {name, KSH_SETTING_TEXT, nullptr, 0, 0, 0, KSH_SETTING_SYSTEM, doc}

// The order serves only the reader, since rows are found by name. Names must be unique, because
// the first match wins. A number's default should lie within its own range, as it is returned
// unchecked.
const KSH_Setting kSettings[] = {
    // The HTTP edge.
    NUMBER("KSH_HTTP_PORT", 8089, 0, 65535, "listener port (0: a free one); outside 0..65535 the listener is not opened"),
    TEXT("KSH_HTTP_BIND", "127.0.0.1", "listener address"),
    NUMBER("KSH_HTTP_THREADS", 32, 1, 1024, "requests of one hub that run at once (each connection has its own thread)"),
    NUMBER("KSH_HTTP_TIMEOUT", 30, 1, 86400, "seconds an idle or slow connection is kept"),
    NUMBER("KSH_HTTP_HEADER_TIMEOUT", 10, 1, 86400, "seconds a client has for its whole request head"),
    NUMBER("KSH_HTTP_MIN_RATE", 1024, 0, 1 << 30, "bytes per second a request body must average (0: no rate)"),
    NUMBER("KSH_HTTP_MAX_CONNECTIONS", 1024, 1, 100000, "connections in all"),
    NUMBER("KSH_HTTP_PER_IP", 64, 1, 100000, "connections per client address"),
    NUMBER("KSH_HTTP_HEADER_LIMIT", 32768, 4096, 16 << 20, "bytes of request line and headers per connection"),
    NUMBER("KSH_MAX_BODY", 16L << 20, 1, kAny, "largest POST body; a larger one gets 413 unread"),
    NUMBER("KSH_MAX_ANSWER", 256L << 20, 1024, kAny, "largest answer body collected"),
    NUMBER("KSH_MAX_ANSWERS_MEMORY", 1L << 30, 4096, kAny, "memory for answers across all connections"),
    NUMBER("KSH_ANSWERS_WAIT", 10, 0, 3600, "seconds a request waits for room for its answer before 503"),
    TEXT("KSH_HTTPS_CERT", nullptr, "PEM certificate (chain): with the key, the listener speaks HTTPS"),
    TEXT("KSH_HTTPS_KEY", nullptr, "PEM private key of that certificate"),
    TEXT("KSH_HTTPS_PORT", nullptr, "with both above: a TLS listener on this port beside the plain one (0: a free port)"),
    TEXT("KSH_ACCESS_LOG", nullptr, "the access log: a file (relative to the home), - for standard output"),
    TEXT("KSH_AUDIT_LOG", "audit.log", "the audit trail: a file (relative to the home), - for standard output, empty for none"),
    TEXT("KSH_SERVICEID", "nex", "service id in ///nex/SERVICE"),
    TEXT("KSH_SERVICETITLE", "Veltrix Web Services", "service title (*: none)"),
    TEXT("KDH_SERVICEPOINT", nullptr, "service point name"),
    // Files and hubs.
    TEXT("KSH_DIRECTORY", "HTML", "file directory"),
    TEXT("KSH_HUB_FILE", "kshxhubs.xml", "hubs file in the file directory"),
    TEXT("KSH_DEFAULTFILE", "/kshhsoap.htm", "default file"),
    TEXT("KSH_TASK_NAME", "websql", "hub made from the sites file outside a hub: its service and alias"),
    TEXT("KDC_GLBSITES", "./glb_site.txt", "sites file naming the hub outside a hub"),
    NUMBER("KSH_MAX_HUBS", 256, 1, 65536, "hubs that run at once; past it add-hub is refused"),
    TEXT("KSH_HUB_DB", "sqlite:hub.db", "the local hub's database (sqlite:PATH or postgresql://...)"),
    TEXT("KSH_HUB_DIRECTORY", "kshhubdir.txt", "other hubs by NEX name: lines NEX_NAME NODE_ID URI"),
    TEXT("KSH_HUB_VALIDATE", "NO", "the local hub validates users (YES or NO; set by kshhost)"),
    TEXT("KSH_NEX_NAME", "HUB_DEMO", "the local hub's NEX name (set by kshhost)"),
    TEXT("KSH_HUB_DATA", KSH_SOURCE_DIR "/data/hub", "folder of the hub engine's schema and demo data"),
    NUMBER("KSH_LOGON_HASHES", 2, 1, 64, "password hashes computed at once"),
    NUMBER("KSH_LOGON_QUEUE", 8, 0, 1024, "logon checks that may wait for a hash"),
    TEXT("QV_ATTRLIB", nullptr, "folder of attribute files"),
    TEXT("ATTRLIB", nullptr, "folder of attribute files when QV_ATTRLIB is unset"),
    // Requests.
    NUMBER("KSH_REQUEST_EXPIRY", 3600, kNone, kAny, "seconds a persisted request lives"),
    NUMBER("KSH_REQUEST_SCOUT", 60, kNone, kAny, "seconds between expiry passes (at least 1)"),
    NUMBER("KSH_MAX_DYNAMIC_TABLES", 256, kNone, kAny, "tables learnt at run time that join the catalog"),
    NUMBER("KSH_NODE_REFRESH_SECONDS", 120, 0, kAny, "least interval between refreshes of a hub's node status"),
    TEXT("KSH_DT_NAMESPACE", "urn:schemas-xml-data:datatypes", "namespace URN of the dt prefix in result documents"),
    // Meta requests.
    TEXT("KSH_REDIRECT_ALLOW", "", "endpoints QV_Redirect may forward to (host or host:port, comma-separated)"),
    NUMBER("KSH_REDIRECT_CONNECT_TIMEOUT", 10, kNone, kAny, "seconds to connect to a redirect endpoint"),
    NUMBER("KSH_REDIRECT_TIMEOUT", 60, kNone, kAny, "seconds for the whole forwarded exchange"),
    TEXT("KSH_MAIL_ALLOW", "localhost,127.0.0.1,::1", "mail servers QV_EMail may use, comma-separated hosts"),
    NUMBER("KSH_MAIL_TIMEOUT", 30, kNone, kAny, "seconds a mail delivery may take"),
    TEXT("KSH_WAREHOUSE", "sqlite:warehouse.db", "the warehouse QV_Export loads into"),
    // Start, stop and tracing.
    NUMBER("KSH_STOP_WAIT", 120, 0, 86400, "seconds kshstop waits for the server to end"),
    TEXT("KSH_TRACE", "0x80", "trace masks (0x80, or *=0x80,kshreq=0xD0)"),
    TEXT("KSH_TRACE_FILE", nullptr, "where trace lines go (unset: standard error)"),
    // The command line.
    TEXT("KUIFILEPATH", nullptr, "catalogs and validation files of the command line"),
    TEXT("KSHCLI_SERVER", nullptr, "kshcli's server when --server is not given (unset or empty: 127.0.0.1:8089)"),
    TEXT("KSHCLI_PASSWORD_FILE", nullptr, "kshcli's password file when --password-file is not given"),
    NUMBER("KUI_SOAP_CONNECT_TIMEOUT", 10, kNone, kAny, "seconds the command line's SOAP client waits to connect"),
    NUMBER("KUI_SOAP_TIMEOUT", 60, kNone, kAny, "seconds the command line's SOAP client waits for an answer"),
    TEXT("KUI_SOAP_CAFILE", nullptr, "the authority (PEM) an https server's certificate is verified against"),
    TEXT("KUI_SOAP_INSECURE", nullptr, "1: the command line's SOAP client skips the certificate check"),
    NUMBER("KUI_SOAP_MAX_RESPONSE", 64L * 1024 * 1024, kNone, kAny, "largest answer the command line reads"),
    // The system's service manager: kshhost tells it when it listens.
    SYSTEM("NOTIFY_SOCKET", "the service manager's notification socket"),
    // The C library's allocator: kshhost sets its own tuning unless these are set.
    SYSTEM("MALLOC_MMAP_THRESHOLD_", "the allocator's mmap threshold"),
    SYSTEM("MALLOC_ARENA_MAX", "the allocator's most heaps"),
    // The system's locale, in this order.
    SYSTEM("LC_ALL", "the locale"),
    SYSTEM("LC_MESSAGES", "the locale of messages"),
    SYSTEM("LANG", "the locale when neither of the others is set"),
};

#undef TEXT
#undef NUMBER
#undef SYSTEM

}  // namespace

// Compares names exactly, case included, from the top of the table. Null or an unknown name gives
// null, which the readers below take as "no such setting".
const KSH_Setting *KSH_FindSetting(const char *name) {
  if (name == nullptr) return nullptr;
  for (const KSH_Setting &s : kSettings)
    if (std::strcmp(s.name, name) == 0) return &s;
  return nullptr;
}

const KSH_Setting *KSH_SettingTable(size_t *count) {
  *count = sizeof kSettings / sizeof kSettings[0];
  // The table is constant and lives as long as the process, so the caller may keep the pointer and
  // must not free it.
  return kSettings;
}

// Asks the environment alone, so it works for names outside the table too and tells a value that
// was set from a default.
bool KSH_SettingIsSet(const char *name) { return name != nullptr && KSH_GetEnv(name, nullptr) != nullptr; }

const char *KSH_SettingText(const char *name) {
  const KSH_Setting *s = KSH_FindSetting(name);
  // A name without a row gives null even when the environment has it, so a new setting needs a row
  // before it can be read.
  if (s == nullptr) return nullptr;
  // Null is also the answer for an unset setting whose row has no default, such as KSH_HTTPS_CERT;
  // callers must be ready for it.
  return KSH_GetEnv(name, s->text);
}

// Turns null into an empty string, so unset without a default and set to empty look the same here.
// A caller that must tell them apart uses KSH_SettingText.
std::string KSH_SettingString(const char *name) {
  const char *v = KSH_SettingText(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Gives the parsed value, or the default when there is none to use. refused is set only for a
// proper number outside the range, with that number in given, so the caller can report it. For
// KSH_HTTP_THREADS, "64" gives 64, while "0" gives the default 32 with refused set and given 0.
KSH_Number KSH_SettingNumber(const char *name) {
  KSH_Number n{0, false, 0};
  const KSH_Setting *s = KSH_FindSetting(name);
  // An unknown name gives 0 and is not marked as refused.
  if (s == nullptr) return n;
  // Set before any parsing, so each early return below carries the default.
  n.value = s->number;
  const char *v = KSH_GetEnv(name, nullptr);
  // An empty variable counts as unset.
  if (v == nullptr || *v == '\0') return n;
  char *end = nullptr;
  // strtol sets errno on overflow but never clears it, so a leftover error would spoil the test
  // below.
  errno = 0;
  // Base 0 reads C notation: "0x80" is 128 and "010" is octal, 8.
  long parsed = std::strtol(v, &end, 0);
  // The whole text must be a number. "30s" stops at the s, and a number too large for long sets
  // errno; both give the default with refused left false.
  if (errno != 0 || end == v || *end != '\0') return n;
  // Both ends are allowed: for KSH_HTTP_PORT 65535 passes, while 70000 is refused and leaves the
  // value at 8089.
  if (parsed < s->min || parsed > s->max) {
    n.refused = true;
    n.given = parsed;
    return n;
  }
  n.value = parsed;
  return n;
}

// Drops the refused mark, so a value out of range looks just like the default. Callers that want
// to report it use KSH_SettingNumber.
long KSH_SettingLong(const char *name) { return KSH_SettingNumber(name).value; }
