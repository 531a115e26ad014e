// libxml2/libxslt behind the style sheet seam: set-up once per process (never undone: the
// libraries' global state lives until the process ends), a cache of compiled sheets, and the
// guarded loaders that keep every read of a sheet inside its root folder.
#include "platform/ksh_xslt.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltconfig.h>
#include <libxslt/xsltutils.h>

#include "platform/ksh_fpath.h"
#include "platform/ksh_trace.h"

KSH_TRACE_UNIT("ksh_xslt");

namespace {

// Templates nested deeper than this stop the transform (a runaway recursion would otherwise use
// the request thread's stack).
constexpr int KSH_XSLT_MAX_DEPTH = 1000;
// The part of the libraries' error messages kept per transform, for the trace.
constexpr size_t KSH_XSLT_MAX_MESSAGE = 1024;

std::once_flag gOnce;
xsltDocLoaderFunc gDefaultLoader = nullptr;
xmlExternalEntityLoader gDefaultEntityLoader = nullptr;
xsltSecurityPrefsPtr gPrefs = nullptr;

// The root folder of the transform running on this thread (null outside one: then the loaders
// behave as the libraries' own), and the library messages it produced.
thread_local const char *tRoot = nullptr;
thread_local bool tRefused = false;
thread_local std::string *tMessages = nullptr;

void collectError(void *, const char *fmt, ...) {
  if (tMessages == nullptr || tMessages->size() >= KSH_XSLT_MAX_MESSAGE) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  tMessages->append(line, strnlen(line, KSH_XSLT_MAX_MESSAGE - tMessages->size()));
}

// The local file a URI names, or the empty string for a URI of another scheme.
std::string localPath(const char *uri) {
  if (uri == nullptr) return std::string();
  if (std::strncmp(uri, "file://", 7) == 0) {
    const char *p = uri + 7;
    if (std::strncmp(p, "localhost/", 10) == 0) p += 9;
    char *unescaped = xmlURIUnescapeString(p, 0, nullptr);
    if (unescaped == nullptr) return std::string();
    std::string out(unescaped);
    xmlFree(unescaped);
    return out;
  }
  if (std::strstr(uri, "://") != nullptr || std::strncmp(uri, "ftp:", 4) == 0) return std::string();
  return uri;
}

// True when the current transform may read uri: a local file whose resolved path is inside the
// root folder.
bool readAllowed(const char *uri) {
  if (tRoot == nullptr) return true;
  std::string path = localPath(uri);
  if (path.empty() || path[0] != '/') {
    KSH_TRC_ERR("Style sheet read of \"%s\" refused: not a file of the file directory", uri ? uri : "");
    tRefused = true;
    return false;
  }
  char *real = ::realpath(path.c_str(), nullptr);
  char *root = ::realpath(tRoot, nullptr);
  bool inside = real != nullptr && root != nullptr && KSH_PathIsInside(root, real);
  std::free(real);
  std::free(root);
  if (!inside) {
    KSH_TRC_ERR("Style sheet read of \"%s\" refused: outside the file directory", uri);
    tRefused = true;
  }
  return inside;
}

int checkRead(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char *value) {
  return readAllowed(value) ? 1 : 0;
}

int forbid(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char *value) {
  KSH_TRC_ERR("Style sheet access to \"%s\" refused", value ? value : "");
  tRefused = true;
  return 0;
}

// Documents of a sheet (the sheet, imports, includes, document()) are parsed without network
// access and without substituting entities.
xmlDocPtr guardedLoader(const xmlChar *uri, xmlDictPtr dict, int options, void *ctxt, xsltLoadType type) {
  if (!readAllowed(reinterpret_cast<const char *>(uri))) return nullptr;
  options &= ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDVALID);
  options |= XML_PARSE_NONET;
  return gDefaultLoader(uri, dict, options, ctxt, type);
}

// Every external entity and DTD a parse of ours would load goes through here as well.
xmlParserInputPtr guardedEntityLoader(const char *url, const char *id, xmlParserCtxtPtr ctxt) {
  if (tRoot != nullptr && !readAllowed(url)) return nullptr;
  return gDefaultEntityLoader(url, id, ctxt);
}

// ---- The cache ----------------------------------------------------------------------------------

struct SheetDeleter {
  void operator()(xsltStylesheet *s) const { xsltFreeStylesheet(s); }
};
using SheetPtr = std::shared_ptr<xsltStylesheet>;

struct CacheEntry {
  SheetPtr sheet;
  struct timespec mtime;
  off_t size;
  ino_t inode;
};

std::mutex gCacheLock;                          // guards gCache and gCompiles
std::map<std::string, CacheEntry> gCache;       // by resolved path
unsigned long gCompiles = 0;

bool sameFile(const CacheEntry &e, const struct stat &st) {
  return e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec && e.size == st.st_size &&
         e.inode == st.st_ino;
}

// The compiled sheet of path, compiled (again) when the file is new or changed. Null when it
// cannot be read or compiled. Compiling happens under the cache lock so that one change compiles
// the sheet once.
SheetPtr sheetFor(const char *path) {
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::lock_guard<std::mutex> g(gCacheLock);
  auto it = gCache.find(path);
  if (it != gCache.end() && sameFile(it->second, st)) return it->second.sheet;
  xsltStylesheet *raw = xsltParseStylesheetFile(reinterpret_cast<const xmlChar *>(path));
  ++gCompiles;
  if (raw == nullptr || raw->errors != 0) {
    if (raw != nullptr) xsltFreeStylesheet(raw);
    if (it != gCache.end()) gCache.erase(it);
    return nullptr;
  }
  SheetPtr sheet(raw, SheetDeleter());
  gCache[path] = CacheEntry{sheet, st.st_mtim, st.st_size, st.st_ino};
  KSH_TRC(KSH_TRC_DETAIL, "Style sheet \"%s\" compiled", path);
  return sheet;
}

struct DocCloser {
  void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
struct CtxtCloser {
  void operator()(xsltTransformContext *c) const { xsltFreeTransformContext(c); }
};

// Sets the thread's transform state for one call and clears it again.
class TransformScope {
 public:
  explicit TransformScope(const char *root) {
    tRoot = root;
    tRefused = false;
    tMessages = &messages_;
  }
  ~TransformScope() {
    // The libraries' own words, one line, as detail: the error line is the caller's.
    if (!messages_.empty()) {
      for (char &c : messages_)
        if (c == '\n' || c == '\r') c = ' ';
      KSH_TRC(KSH_TRC_DETAIL, "Style sheet engine said: %s", messages_.c_str());
    }
    tRoot = nullptr;
    tMessages = nullptr;
  }
  TransformScope(const TransformScope &) = delete;
  TransformScope &operator=(const TransformScope &) = delete;

 private:
  std::string messages_;
};

int fail(int rc, const char *text, const char **why) {
  if (why != nullptr) *why = text;
  return rc;
}

}  // namespace

int KSH_XsltInitOnce() {
  std::call_once(gOnce, [] {
    xmlInitParser();
    xsltInit();
    exsltRegisterAll();
    gDefaultLoader = xsltDocDefaultLoader;
    xsltSetLoaderFunc(guardedLoader);
    gDefaultEntityLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(guardedEntityLoader);
    xsltSetGenericErrorFunc(nullptr, collectError);
    gPrefs = xsltNewSecurityPrefs();
    if (gPrefs != nullptr) {
      xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_WRITE_FILE, forbid);
      xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_CREATE_DIRECTORY, forbid);
      xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_READ_NETWORK, forbid);
      xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_WRITE_NETWORK, forbid);
      xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_READ_FILE, checkRead);
      // Imports and includes are checked against the defaults while a sheet is compiled.
      xsltSetDefaultSecurityPrefs(gPrefs);
    }
  });
  return 0;
}

const char *KSH_XsltVersion() { return LIBXSLT_DOTTED_VERSION; }

int KSH_XsltTransform(const char *root, const char *sheetPath, const char *text, size_t length, char **out,
                      size_t *outLength, const char **why) {
  *out = nullptr;
  *outLength = 0;
  if (why != nullptr) *why = "";
  (void)KSH_XsltInitOnce();
  if (gPrefs == nullptr) return fail(KSH_XSLT_NOMEM, "no memory", why);
  if (root == nullptr || sheetPath == nullptr || text == nullptr || length > INT32_MAX)
    return fail(KSH_XSLT_FAILED, "invalid arguments", why);
  TransformScope scope(root);
  xmlSetGenericErrorFunc(nullptr, collectError);

  SheetPtr sheet = sheetFor(sheetPath);
  if (!sheet) return fail(KSH_XSLT_NOSHEET, "style sheet cannot be read or compiled", why);

  // The document's base lies in the root folder, so relative document() names resolve there.
  std::string base = std::string(root) + "/";
  std::unique_ptr<xmlDoc, DocCloser> doc(xmlReadMemory(text, static_cast<int>(length), base.c_str(), nullptr,
                                                      XML_PARSE_NONET | XML_PARSE_NOWARNING));
  if (!doc) return fail(KSH_XSLT_BADINPUT, "document is not well-formed", why);

  std::unique_ptr<xsltTransformContext, CtxtCloser> ctxt(xsltNewTransformContext(sheet.get(), doc.get()));
  if (!ctxt) return fail(KSH_XSLT_NOMEM, "no memory", why);
  if (xsltSetCtxtSecurityPrefs(gPrefs, ctxt.get()) != 0) return fail(KSH_XSLT_NOMEM, "no memory", why);
  xsltSetTransformErrorFunc(ctxt.get(), nullptr, collectError);
  ctxt->maxTemplateDepth = KSH_XSLT_MAX_DEPTH;
  std::unique_ptr<xmlDoc, DocCloser> result(
      xsltApplyStylesheetUser(sheet.get(), doc.get(), nullptr, nullptr, nullptr, ctxt.get()));
  if (!result || ctxt->state == XSLT_STATE_ERROR || ctxt->state == XSLT_STATE_STOPPED || tRefused)
    return fail(KSH_XSLT_FAILED, tRefused ? "access refused" : "transform failed", why);

  xmlChar *buffer = nullptr;
  int size = 0;
  if (xsltSaveResultToString(&buffer, &size, result.get(), sheet.get()) != 0 || size < 0)
    return fail(KSH_XSLT_FAILED, "result cannot be written", why);
  char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
  if (copy == nullptr) {
    xmlFree(buffer);
    return fail(KSH_XSLT_NOMEM, "no memory", why);
  }
  if (size > 0) std::memcpy(copy, buffer, static_cast<size_t>(size));
  copy[size] = '\0';
  xmlFree(buffer);
  *out = copy;
  *outLength = static_cast<size_t>(size);
  return KSH_XSLT_OK;
}

size_t KSH_XsltCacheSize() {
  std::lock_guard<std::mutex> g(gCacheLock);
  return gCache.size();
}

unsigned long KSH_XsltCompileCount() {
  std::lock_guard<std::mutex> g(gCacheLock);
  return gCompiles;
}
