// Result codes shared by the whole server, the platform layers included (common/kshrc.h
// re-exports them for the code above). Hub SQL client statuses (150 to 199 for a broken
// connection, 514 for no more rows, ...) are passed through unchanged and are not listed here:
// platform/ksh_hubsql.h names them. The two lists overlap at 2 and 5, where the hub client means
// an invalid handle and an unknown hub: a caller holding a hub status names it with
// HubSql_StatusText, not with KSH_ResultText.
#pragma once

enum : int {
  KSH_OK = 0,          // success
  KSH_NOMEM_ELEM = 2,  // list operations: no memory for a new element
  KSH_NOTFOUND = 5,    // not found, or nothing to do: an answer, not a failure
  KSH_FAILED = 6,      // refused, or a step failed (also: XML parse error)
  KSH_NOMEM = 7,       // no memory, no room, or a missing item
  KSH_WRITEERR = 8,    // write error, or an abnormal end caught by a fault frame
  KSH_TIMEDOUT = 110,  // a timed wait passed its deadline
};

// A short text for a shared result code, for trace lines; any other code is taken for a hub SQL
// status and gets HubSql_StatusText's text. Never null.
const char *KSH_ResultText(int rc);
