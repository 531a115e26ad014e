// Start and stop of the web services server: the C-linkage entries the host process calls.
//
// Conventions of this face:
// - The host owns the anchor (WSQL_Anchor) and the descriptor of its local server; the server
//   keeps a pointer to the anchor in gAnchor for the whole run and frees nothing of either.
// - kshstart runs the whole life of the server on the calling thread (the server main thread):
//   it returns when every hub thread has ended. kshstop is called from another thread; it stops
//   accepting connections, lets the requests in flight finish (at most KSH_STOP_WAIT seconds,
//   default 120), stops the services and waits as long again at most for the main thread. Both return 0 in every case; failures show in the trace.
// - The host registers its context (kshSetHostContext) before kshstart; without one, "START"
//   mode cannot start (the local server cannot be asked for).
// - Only the host includes this face; inside the server, the start unit's own functions are in
//   kshstrti.h and the layers below server/core read the host facts through
//   server/request/kshhostf.h.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/ksh_export.h"

// Anchor flags owned by the server; other bits belong to the host.
enum : uint32_t {
  WSQL_ANCHOR_START_MODE = 0x10000000,     // started in "START" mode; the anchor's event is live
  WSQL_ANCHOR_VALIDATE_USERS = 0x08000000,  // users are validated (host setting "VALIDATE")
  WSQL_ANCHOR_LOCAL_IN_FILE = 0x02000000,  // the hubs file names the local hub ("soap" alias)
};

// Flag word of the local server: the server running here is not the hub itself.
enum : uint32_t { WSQL_LOCAL_NOT_HUB = 0x80000000u };

enum { WSQL_LOCAL_NAME_MAX = 256 };

// The host's descriptor of the local server, filled by the host's getLocalServer operation.
struct WSQL_LocalServer {
  char nexName[WSQL_LOCAL_NAME_MAX];  // NUL-terminated
  uint32_t nexNameLength;             // stored length of nexName
  char alias[WSQL_LOCAL_NAME_MAX];    // NUL-terminated
  int32_t version;
  int32_t build;
  uint32_t features;  // feature flags of the server (both 0x100 and 0x010: national languages)
  uint32_t flags;     // WSQL_LOCAL_NOT_HUB and host bits
};

// The anchor's wait event: a condition variable with a posted flag and a code, one post
// satisfying one wait. Plain C data, so that the host can hold it without the server's classes;
// the host initialises it with WSQL_ANCHOR_EVENT_INITIALIZER (or all zeros) before kshstart, and
// "START" mode initialises it again explicitly.
struct WSQL_AnchorEvent {
  pthread_cond_t cond;
  pthread_mutex_t mutex;
  int32_t code;
  int32_t posted;
};
#define WSQL_ANCHOR_EVENT_INITIALIZER {PTHREAD_COND_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, 0, 0}

// The record the host owns and hands to kshstart and kshstop. Field order is fixed.
struct WSQL_Anchor {
  uint32_t flags;        // WSQL_ANCHOR_* and host bits
  uint32_t parmPresent;  // non-zero when parm holds a start parameter
  char parm[48];         // "START", "test" or anything else, NUL-terminated
  uint64_t hostHandle;   // filled by getLocalServer in "START" mode
  WSQL_LocalServer *localServer;  // filled by getLocalServer in "START" mode
  WSQL_AnchorEvent event;  // posted (code 1) by the server main thread when it ends in "START" mode
};

// The host's table of operations. host is handed back to each; any operation may be null.
struct WSQL_HostContext {
  void *host;
  // Fills *hostHandle and *localServer (the descriptor stays the host's). 0 on success.
  int (*getLocalServer)(void *host, uint64_t *hostHandle, WSQL_LocalServer **localServer);
  // 0 when host setting name has the value value, non-zero otherwise.
  int (*testSetting)(void *host, const char *name, const char *value);
  // The HTTP listener accepts connections at address:port: called when the first hub service is
  // published, for the main listener (TLS when KSH_HTTPS_CERT and KSH_HTTPS_KEY are set without
  // KSH_HTTPS_PORT), then once more for the TLS listener of KSH_HTTPS_PORT when there is one.
  void (*listening)(void *host, const char *address, int port);
  // The server cannot serve: message is one line saying why (the listener could not be opened,
  // for example). The host normally stops the server and ends.
  void (*startFailed)(void *host, const char *message);
};

extern "C" {

// Registers the host's context (copied; null clears it). Call before kshstart.
KSH_EXPORT void kshSetHostContext(const WSQL_HostContext *context);

// The two entry points. Return 0 in every case.
KSH_EXPORT int kshstart(WSQL_Anchor *anchor);
KSH_EXPORT int kshstop(WSQL_Anchor *anchor);

// Opens the server's log files (the audit trail, the access log) again by their paths, so that
// files moved away by log rotation are created anew; a host calls it on SIGHUP, from a thread of
// its own (not from a signal handler). Returns the number of files that could not be opened
// (each reported in the trace; the old file stays in use).
KSH_EXPORT int kshReopenLogs(void);

// The anchor of the running server (null before the first start and when started without one).
KSH_EXPORT extern WSQL_Anchor *gAnchor;

}  // extern "C"
