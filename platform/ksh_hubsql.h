// The hub SQL client: the only way the server talks SQL to a hub. Below this interface sits the
// hub engine (the hub dialect over SQLite or PostgreSQL); nothing above it knows which backend
// answers. Every operation returns a 32-bit status: 0 success; the other values and their texts
// are listed in platform/ksh_hubtypes.h (150 to 199 always mean a lost connection to the hub server).
//
// Threads: every operation may be called from any thread. A path may be shared by many threads at
// once (the hub's shared path); a request and its cursor are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ksh_hubtypes.h"

// A text for a status, for trace lines and tool output. Never null.
const char *HubSql_StatusText(int32_t status);

bool HubSql_IsValid(HubSql_Handle h);

// Finds a hub by NEX name in the hub directory. On 0: matchCount, the first match's node name and
// socket address (NUL-terminated, cut to the given capacities), and a look-up handle to release.
int32_t HubSql_LookupHub(uint32_t kind, const char *hubName, int32_t *matchCount, char *nodeName, size_t nodeCap,
                         char *address, size_t addrCap, HubSql_Handle *lookup);
int32_t HubSql_DestroyLookup(HubSql_Handle lookup);

void HubSql_DefaultLogon(HubSql_Logon *out);

// Opens a path (a logged-on connection) to the hub named by the server path text.
int32_t HubSql_CreatePath(const char *serverPath, const HubSql_Logon *logon, HubSql_Handle *path);
int32_t HubSql_DestroyPath(HubSql_Handle path);
int32_t HubSql_GetPathAttributes(HubSql_Handle path, HubSql_AttrList *list);
int32_t HubSql_SetPathAttributes(HubSql_Handle path, const HubSql_AttrList *list);

int32_t HubSql_PrepareStatement(HubSql_Handle path, const char *sql, HubSql_Handle *statement);
// Why the hub refused the last statement this thread prepared: its status (0 when the last
// prepare succeeded or none ran) and the hub's reason (table and column names and offsets, never
// the statement's values), for the error a caller shows its client. The text is valid until
// this thread prepares the next statement.
int32_t HubSql_LastRefusal(const char **reason);
// Forgets this thread's last refusal, so that a request that fails before it prepares a
// statement is not given the reason of an earlier one.
void HubSql_ForgetRefusal();
void HubSql_DestroyStatement(HubSql_Handle statement);

// kind is always 0. exit, when not null, makes the request asynchronous: HubSql_Open returns at
// once and the exit is called when the rows are ready or the open failed.
int32_t HubSql_CreateRequest(HubSql_Handle path, int32_t kind, const HubSql_Exit *exit, HubSql_Handle statement,
                             HubSql_Handle *request, HubSql_Handle *cursor);
// The descriptions belong to the request, with their data areas, until HubSql_DropRequest.
int32_t HubSql_GetInputSQLDA(HubSql_Handle request, sqlda **input);
int32_t HubSql_GetOutputSQLDA(HubSql_Handle cursor, sqlda **output);
int32_t HubSql_Open(HubSql_Handle request, sqlda *input);
// On 0 the next row is in the data areas and lengths of output; 514 when no row is left.
int32_t HubSql_Fetch(HubSql_Handle cursor, sqlda *output);
int32_t HubSql_Close(HubSql_Handle request);
int32_t HubSql_DropRequest(HubSql_Handle request);
