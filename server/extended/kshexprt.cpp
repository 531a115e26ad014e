// Export requests: the process-wide set-up.
#include "server/extended/kshexprt.h"

#include "platform/ksh_trace.h"

KSH_TRACE_UNIT("kshexprt");

int WSQL_ExportRequest::initOnce() {
  KSH_TRC_ENTRY("WSQL_ExportRequest::initOnce");
  KSH_TRC_EXIT("WSQL_ExportRequest::initOnce", 0);
  return 0;
}
