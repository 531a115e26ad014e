// libxml2/libxslt set-up: done once per process, under a once-control, and never undone (the
// libraries' global state lives until the process ends).
#include "platform/ksh_xslt.h"

#include <mutex>

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltconfig.h>

namespace {
std::once_flag gOnce;
}

int KSH_XsltInitOnce() {
  std::call_once(gOnce, [] {
    xmlInitParser();
    xsltInit();
    exsltRegisterAll();
  });
  return 0;
}

const char *KSH_XsltVersion() { return LIBXSLT_DOTTED_VERSION; }
