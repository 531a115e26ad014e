// Placeholder hub SQL client until the hub engine lands: no hub is ever found.
#include "platform/ksh_hubsql.h"

#include <cstring>

// Answers the client's calls without a database: a look-up or a new path yields a null handle and
// HUBSQL_HUB_NOT_FOUND, so HubSql_IsValid, which tests only the object pointer, turns down what
// callers get here. Calls that need a path, statement or request return HUBSQL_INVALID_HANDLE and
// leave their output arguments unwritten. Nothing is allocated and no state is kept, so the
// destroy calls have nothing to release.
const char *HubSql_StatusText(int32_t status) { return status == 0 ? "success" : "hub SQL client not available"; }
bool HubSql_IsValid(HubSql_Handle h) { return h.object != nullptr; }
int32_t HubSql_LookupHub(uint32_t, const char *, int32_t *matchCount, char *, size_t, char *, size_t,
                         HubSql_Handle *lookup) {
  // Both outputs are optional here, unlike the path in HubSql_CreatePath. The two text buffers
  // stay unwritten, so callers must not read them after this status.
  if (matchCount) *matchCount = 0;
  if (lookup) *lookup = HubSql_Handle{0, nullptr};
  return HUBSQL_HUB_NOT_FOUND;
}
int32_t HubSql_DestroyLookup(HubSql_Handle) { return 0; }
void HubSql_DefaultLogon(HubSql_Logon *out) { std::memset(out, 0, sizeof *out); }
int32_t HubSql_CreatePath(const char *, const HubSql_Logon *, HubSql_Handle *path) {
  *path = HubSql_Handle{0, nullptr};
  return HUBSQL_HUB_NOT_FOUND;
}
int32_t HubSql_DestroyPath(HubSql_Handle) { return HUBSQL_INVALID_HANDLE; }
int32_t HubSql_GetPathAttributes(HubSql_Handle, HubSql_AttrList *) { return HUBSQL_INVALID_HANDLE; }
int32_t HubSql_SetPathAttributes(HubSql_Handle, const HubSql_AttrList *) { return HUBSQL_INVALID_HANDLE; }
// The statement handle is not set, so a caller has to go by the status or initialise it first.
int32_t HubSql_PrepareStatement(HubSql_Handle, const char *, HubSql_Handle *) { return HUBSQL_INVALID_HANDLE; }
void HubSql_DestroyStatement(HubSql_Handle) {}
int32_t HubSql_CreateRequest(HubSql_Handle, int32_t, const HubSql_Exit *, HubSql_Handle, HubSql_Handle *,
                             HubSql_Handle *) {
  return HUBSQL_INVALID_HANDLE;
}
int32_t HubSql_GetInputSQLDA(HubSql_Handle, sqlda **) { return HUBSQL_INVALID_HANDLE; }
int32_t HubSql_GetOutputSQLDA(HubSql_Handle, sqlda **) { return HUBSQL_INVALID_HANDLE; }
int32_t HubSql_Open(HubSql_Handle, sqlda *) { return HUBSQL_INVALID_HANDLE; }
int32_t HubSql_Fetch(HubSql_Handle, sqlda *) { return HUBSQL_INVALID_HANDLE; }
int32_t HubSql_Close(HubSql_Handle) { return HUBSQL_INVALID_HANDLE; }
int32_t HubSql_DropRequest(HubSql_Handle) { return HUBSQL_INVALID_HANDLE; }
