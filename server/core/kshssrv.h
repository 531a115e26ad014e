// The hubs file and the hub list. At start the hubs file ("kshxhubs.xml" in the file directory)
// is read into gHubList; in "START" mode the host's local hub is served even when the file does
// not name it; outside a hub, with nothing configured, one hub is made from the sites file. The
// add-hub and delete-hub actions rewrite the file, keeping the previous text as a backup.
//
// Locks: gHubList has its own lock; every walk goes through it (LinkedListIter). File rewrites
// are not serialised among themselves (administrative and rare).
#pragma once

#include <cstdio>

#include "common/kshlst.h"
#include "platform/ksh_export.h"

struct WSQL_Anchor;
class WSQL_Hub;

extern "C" {

// The hub list: a LinkedList of WSQL_Hub in file order (the automatic local hub and the
// sites-file hub last). It does not own its hubs: the server main thread destroys them after
// their threads end. Null until the first start builds it.
KSH_EXPORT extern LinkedList *gHubList;

// The first hub of gHubList whose alias equals alias without regard to case, or null.
KSH_EXPORT WSQL_Hub *searchHubList(const char *alias);

// Runs startServer with no anchor on a new (detached) thread. 0, or the thread-creation result.
KSH_EXPORT int startServerThread(void);

}  // extern "C"

// Builds the hub list from the hubs file (see above). Returns the list, or null when there is no
// hub. At most KSH_MAX_HUBS hubs are listed: later hubs of the file are ignored (traced), and
// the local hub of "START" mode takes the place of the file's last one when the file fills it. Sets the anchor's WSQL_ANCHOR_LOCAL_IN_FILE bit when the file names a hub with alias
// "soap". A file that is not XML, cut short or with a HUB lacking Alias or NEX_Name gives the
// hubs read before the fault.
LinkedList *WSQL_build_hub_list(WSQL_Anchor *anchor);

// Reads an open hubs file whole and returns the hubs it names (null when none); sets the anchor's
// WSQL_ANCHOR_LOCAL_IN_FILE bit when a hub with alias "soap" is present. anchor may be null.
LinkedList *WSQL_process_hub_file(WSQL_Anchor *anchor, FILE *file);

// Opens directory/name (directory null: the file directory) for reading when mode is "read",
// for writing otherwise. Returns the open file (close with fclose) or null, traced.
FILE *WSQL_open_file(const char *name, const char *directory, const char *mode);

// Creates a hub (NEX name "%s[%s]" with suffix when suffix is not null), appends it to gHubList,
// starts its service thread and appends its HUB element to the hubs file (previous text kept as
// "_%s~"). A hub with alias "soap" (any case) gets the service name "soap", as the file reader
// gives it. Refused with 6 (error traced, nothing changed, no thread started) when the NEX name
// or alias is empty, when a running hub already has the alias or the service name (compared
// without regard to case; an empty service name names nothing), or when KSH_MAX_HUBS hubs
// (default 256) run already; hubs removed from the file still run until the next start and
// count. 0 on success; 7 without memory; the thread-creation result when the thread cannot
// start (nothing changed); otherwise the failing step's result (the hub stays in the list, the
// file unchanged).
int WSQL_Add_New_Hub(const char *nexName, const char *serviceName, const char *alias, const char *suffix);

// Removes the HUB elements whose ordinals (counted from 1 in file order) are listed in list, as
// "#%d" in increasing order ("#2#5"), from the hubs file; the running hub list is not changed.
// 0 on success; -1 when either file cannot be opened; 6 when list is not of that form (or not
// increasing); 5 when it is empty or an ordinal names no hub the line-wise edit finds; otherwise
// the failing step's result. On any failure the file is unchanged.
int WSQL_Remove_Hubs(const char *list);

// In the file directory: makes backup hold the current file and puts temp in place of file, in
// an order that never leaves file missing, nor backup once it exists (a process killed at any
// step leaves both whole). 0, or the failing step's result (errno, non-zero); on failure file
// is unchanged.
int WSQL_Backup_and_Save(const char *file, const char *backup, const char *temp);

// The file directory (also declared in server/request/kshhostf.h for the layers below).
const char *WSQL_GetFileDirectory();
