// The trace facility. Each source file declares one trace unit with KSH_TRACE_UNIT("name");
// the unit's class mask comes from the setting KSH_TRACE, either one mask for every unit
// ("0x80") or a list of unit=mask pairs ("*=0x80,kshreq=0xD0"). Lines are printf-style, carry the
// time, the thread id, the unit and the class, and go to KSH_TRACE_FILE or standard error.
//
// Values of items named "password" must never reach a trace line: pass texts that may hold them
// (query strings, request bodies) through KSH_MaskSecrets first.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

enum : unsigned {
  KSH_TRC_ERROR = 0x80,    // error messages
  KSH_TRC_FLOW = 0x40,     // entry and exit of functions, with the exit value
  KSH_TRC_DETAIL = 0x10,   // configuration, parsed items, SQL text, values
  KSH_TRC_CATALOG = 0x08,  // catalog growth
  KSH_TRC_DUMP = 0x04,     // dumps of HTTP request records
  KSH_TRC_STEP = 0x01,     // step-by-step detail
};

struct KSH_TraceUnit {
  const char *name;
  std::atomic<unsigned> mask;
  std::atomic<unsigned> generation;  // configuration generation the mask was resolved for
};

// Declares the file's trace unit; the KSH_TRC macros below use it.
#define KSH_TRACE_UNIT(unitName) static KSH_TraceUnit ksh_trace_unit_{unitName, {0}, {0}}

// True when any bit of cls is on for the unit.
bool KSH_TraceOn(KSH_TraceUnit *unit, unsigned cls);

void KSH_TracePrint(KSH_TraceUnit *unit, unsigned cls, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Hex dump of len bytes under a label, one line per 16 bytes.
void KSH_TraceDump(KSH_TraceUnit *unit, unsigned cls, const char *label, const void *data, size_t len);

// Re-reads KSH_TRACE and KSH_TRACE_FILE (the first trace call does this by itself). For tests
// and for hosts that change the settings at run time.
void KSH_TraceReconfigure();

// Replaces every secret value in text by "xxxxxxx", whatever its length. Secret values are those
// of the words "password", "sslpassword" and "oauth_client_secret" (every libpq connection
// parameter that libpq hides), each a whole word in any letter case, also percent-encoded:
// query-string, URI-query and connection-string items (word=value up to the next '&' or blank;
// word = 'quoted value'), attributes (word="..."), and XML elements (<word>...</word>, any
// namespace prefix); the password of a URI's user information, scheme://user:secret@host, up to
// the last '@' before the host; and HTTP authorization credentials ("Basic token", "Bearer
// token"). Other text is kept as it is.
std::string KSH_MaskSecrets(const char *text, size_t len);
std::string KSH_MaskSecrets(const std::string &text);

// The secret values that KSH_MaskSecrets would mask in text (a database URI or connection
// string), each as written and also without backslash escapes and percent-decoded, longest first. For
// KSH_MaskValues on the messages of a library that repeats what it was given.
std::vector<std::string> KSH_SecretValues(const std::string &text);

// text with every occurrence of each non-empty value replaced by "xxxxxxx" (values in the order
// given: longest first, as KSH_SecretValues gives them).
std::string KSH_MaskValues(const std::string &text, const std::vector<std::string> &values);

#define KSH_TRC(cls, ...)                                                               \
  do {                                                                                  \
    if (KSH_TraceOn(&ksh_trace_unit_, (cls))) KSH_TracePrint(&ksh_trace_unit_, (cls), __VA_ARGS__); \
  } while (0)
#define KSH_TRC_ERR(...) KSH_TRC(KSH_TRC_ERROR, __VA_ARGS__)
#define KSH_TRC_ENTRY(fn) KSH_TRC(KSH_TRC_FLOW, "Entry %s", fn)
#define KSH_TRC_EXIT(fn, rc) KSH_TRC(KSH_TRC_FLOW, "Exit %s rc=%d", fn, static_cast<int>(rc))

// The entry and exit lines of a function, held in scope: the constructor traces "Entry fn" and
// the destructor "Exit fn rc=N" with the code last passed to ret() (0 until then), so that no
// return path loses its exit line. Write return flow.ret(rc); on every path that has a code.
class KSH_FlowScope {
 public:
  KSH_FlowScope(KSH_TraceUnit *unit, const char *fn) : unit_(unit), fn_(fn) {
    if (KSH_TraceOn(unit_, KSH_TRC_FLOW)) KSH_TracePrint(unit_, KSH_TRC_FLOW, "Entry %s", fn_);
  }
  ~KSH_FlowScope() {
    if (KSH_TraceOn(unit_, KSH_TRC_FLOW)) KSH_TracePrint(unit_, KSH_TRC_FLOW, "Exit %s rc=%d", fn_, rc_);
  }
  KSH_FlowScope(const KSH_FlowScope &) = delete;
  KSH_FlowScope &operator=(const KSH_FlowScope &) = delete;

  template <typename T>
  T ret(T rc) {
    rc_ = static_cast<int>(rc);
    return rc;
  }

 private:
  KSH_TraceUnit *unit_;
  const char *fn_;
  int rc_ = 0;
};

// Declares the function's flow scope, named flow, on the file's trace unit.
#define KSH_TRC_SCOPE(fn) KSH_FlowScope flow(&ksh_trace_unit_, fn)
