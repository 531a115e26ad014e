// The style sheet seam: a sheet name of the file directory, resolved and handed to the engine.
#include "server/extended/kshxslt.h"

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/ksh_fpath.h"
#include "platform/ksh_trace.h"
#include "platform/ksh_xslt.h"
#include "server/request/kshhostf.h"

// Applies a named style sheet to a text in memory and hands the engine's result to the caller.
// transformObject first resolves the sheet name inside the file directory, then finds that
// directory's real path as the root for the engine, and only then runs the transformation. The
// class has no fields, so the set-up made by initOnce belongs to the process and not to an object.
KSH_TRACE_UNIT("kshxslt");

namespace {
// Returned before the engine runs, for bad arguments as well as for a sheet name that does not
// resolve.
constexpr int XSLT_REFUSED = 10;
}

WSQL_XSLT::WSQL_XSLT() {
  KSH_TRC_ENTRY("WSQL_XSLT::WSQL_XSLT");
  KSH_TRC_EXIT("WSQL_XSLT::WSQL_XSLT", 0);
}

WSQL_XSLT::~WSQL_XSLT() {
  KSH_TRC_ENTRY("WSQL_XSLT::~WSQL_XSLT");
  KSH_TRC_EXIT("WSQL_XSLT::~WSQL_XSLT", 0);
}

int WSQL_XSLT::initOnce() {
  KSH_TRC_ENTRY("WSQL_XSLT::initOnce");
  int rc = KSH_XsltInitOnce();
  KSH_TRC(KSH_TRC_DETAIL, "Style sheet libraries ready (%s)", KSH_XsltVersion());
  KSH_TRC_EXIT("WSQL_XSLT::initOnce", rc);
  return rc;
}

int WSQL_XSLT::transformObject(const char *text, int length, const char *stylesheet, char **outText,
                               int *outLength) {
  KSH_TRC_ENTRY("WSQL_XSLT::transformObject");
  if (stylesheet == nullptr || text == nullptr || length < 0) {
    KSH_TRC_EXIT("WSQL_XSLT::transformObject", XSLT_REFUSED);
    return XSLT_REFUSED;
  }
  const char *dir = WSQL_GetFileDirectory();
  std::string sheet;
  int rc = KSH_ResolveInside(dir, stylesheet, false, &sheet);
  if (rc != KSH_FPATH_OK) {
    KSH_TRC_ERR("Style sheet \"%s\" refused: %s", stylesheet,
                rc == KSH_FPATH_MISSING ? "no such file in the file directory" : "not a file of the file directory");
    KSH_TRC_EXIT("WSQL_XSLT::transformObject", XSLT_REFUSED);
    return XSLT_REFUSED;
  }
  std::string root;
  // A null or empty directory stands for the working folder. If realpath fails, root stays empty
  // and goes to the engine like that.
  char *real = ::realpath(dir != nullptr && *dir != '\0' ? dir : ".", nullptr);
  if (real != nullptr) {
    root = real;
    std::free(real);
  }
  char *out = nullptr;
  size_t outLen = 0;
  const char *why = nullptr;
  rc = KSH_XsltTransform(root.c_str(), sheet.c_str(), text, static_cast<size_t>(length), &out, &outLen, &why);
  // The caller's length is an int, so a longer result cannot be reported. It is freed here, since
  // the caller gets no pointer on failure, and then takes the common error path below.
  if (rc == KSH_XSLT_OK && outLen > static_cast<size_t>(INT_MAX)) {
    std::free(out);
    rc = KSH_XSLT_FAILED;
    why = "result too large";
  }
  if (rc != KSH_XSLT_OK) {
    KSH_TRC_ERR("Style sheet \"%s\" not applied: %s (%d)", stylesheet, why ? why : "", rc);
    KSH_TRC_EXIT("WSQL_XSLT::transformObject", rc);
    return rc;
  }
  *outText = out;
  *outLength = static_cast<int>(outLen);
  KSH_TRC(KSH_TRC_DETAIL, "Style sheet \"%s\" applied: %d bytes", stylesheet, *outLength);
  KSH_TRC_EXIT("WSQL_XSLT::transformObject", 0);
  return 0;
}
