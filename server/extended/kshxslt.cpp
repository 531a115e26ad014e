// The style sheet seam.
#include "server/extended/kshxslt.h"

#include "platform/ksh_trace.h"
#include "platform/ksh_xslt.h"

KSH_TRACE_UNIT("kshxslt");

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

int WSQL_XSLT::transformObject(const char *, int, const char *stylesheet, char **, int *) {
  KSH_TRC_ENTRY("WSQL_XSLT::transformObject");
  KSH_TRC(KSH_TRC_DETAIL, "No transformation engine for style sheet \"%s\"", stylesheet ? stylesheet : "");
  KSH_TRC_EXIT("WSQL_XSLT::transformObject", 10);
  return 10;
}
