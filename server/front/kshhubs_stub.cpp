// Placeholders until the hubs file unit lands (weak, so the real definitions replace them): the
// hubs file is never changed and the failure is traced.
#include "platform/ksh_trace.h"

KSH_TRACE_UNIT("kshprs");

__attribute__((weak)) int WSQL_Add_New_Hub(const char *nexName, const char *, const char *, const char *) {
  KSH_TRC_ERR("Adding hubs is not available: hub %s not added", nexName ? nexName : "");
  return 6;
}

__attribute__((weak)) int WSQL_Remove_Hubs(const char *list) {
  KSH_TRC_ERR("Removing hubs is not available: %s not removed", list ? list : "");
  return 6;
}
