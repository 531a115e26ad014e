// Start and stop of the server. kshstart decides the mode from the anchor's start parameter and
// runs startServer on the host's thread: shared services first, then the hub list, one service
// thread per hub, and the joins that keep the thread here until every hub has ended. kshstop runs
// stopServer from another thread: it ends the services, which ends the hub threads, and waits a
// bounded time for the main thread's post.
#include "server/core/kshstrti.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/kshrc.h"
#include "common/kshutil.h"
#include "common/kshlst.h"
#include "common/kshxml.h"
#include "platform/ksh_logfile.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_trace.h"
#include "server/core/kshops.h"
#include "server/core/kshssrv.h"
#include "server/core/kshsvc.h"
#include "server/catalog/kshcat.h"
#include "server/exec/kshreq.h"
#include "server/front/kshaudit.h"
#include "server/extended/kshexprt.h"
#include "server/extended/kshxslt.h"
#include "server/hub/kshhub.h"
#include "server/hub/kshpath.h"
#include "server/request/kshhostf.h"

KSH_TRACE_UNIT("kshstrt");

WSQL_Anchor *gAnchor = nullptr;
const char *WSQL_FileDirectory = "HTML";

WSQL_HostFacts WSQL_GetHostFacts() {
  WSQL_HostFacts facts;
  WSQL_Anchor *anchor = gAnchor;
  if (anchor == nullptr) return facts;
  facts.anchored = true;
  facts.anchorFlags = anchor->flags;
  facts.startMode = (anchor->flags & WSQL_ANCHOR_START_MODE) != 0;
  const WSQL_LocalServer *local = anchor->localServer;
  if (local == nullptr) return facts;
  facts.hasLocal = true;
  facts.localName = local->nexName;
  facts.localNameLength = strnlen(local->nexName, std::min<size_t>(local->nexNameLength, sizeof local->nexName));
  facts.version = local->version;
  facts.build = local->build;
  facts.features = local->features;
  facts.localIsHub = (local->flags & WSQL_LOCAL_NOT_HUB) == 0;
  return facts;
}

namespace {

constexpr long kTestModeLingerMillis = 5000;

std::mutex gHostLock;
WSQL_HostContext gHost{};  // guarded by gHostLock

std::atomic<bool> gListeningReported{false};
std::atomic<bool> gTlsListeningReported{false};

// Life of the server main thread, shared with the stopping thread.
std::mutex gLifeLock;
std::condition_variable gLifeCv;
bool gStopRequested = false;          // guarded by gLifeLock
WSQL_Anchor *gStartedFor = nullptr;   // the anchor startServer last ran for; guarded by gLifeLock
bool gServicesStopped = false;        // the stop's deletion of the services returned; gLifeLock

char *gDirectoryStorage = nullptr;  // backs WSQL_FileDirectory after the first start

WSQL_HostContext hostContext() {
  std::lock_guard<std::mutex> g(gHostLock);
  return gHost;
}

// The host's own server as the hub path unit needs it.
bool localServerView(WSQL_LocalServerView *out) {
  WSQL_Anchor *a = gAnchor;
  if (a == nullptr || a->localServer == nullptr) return false;
  const WSQL_LocalServer *ls = a->localServer;
  out->name = ls->nexName;
  out->nameLength = ls->nexNameLength < WSQL_LOCAL_NAME_MAX ? ls->nexNameLength : strnlen(ls->nexName, WSQL_LOCAL_NAME_MAX);
  out->version = ls->version;
  out->build = ls->build;
  out->features = ls->features;
  out->anchorFlags = a->flags;
  return true;
}

void setFileDirectory() {
  const char *dir = KSH_SettingText("KSH_DIRECTORY");
  char *copy = WSQL_Strdup(dir);
  if (copy == nullptr) return;  // keep the previous value
  WSQL_FileDirectory = copy;
  std::free(gDirectoryStorage);
  gDirectoryStorage = copy;
}

// The shared services every request relies on, in the order they depend on each other.
void initialiseSharedServices() {
  (void)KSH_XML::initializeXML();
  (void)WSQL_XSLT::initOnce();
  // The attribute catalog, loaded once from the attribute files; requests read it from here on.
  (void)WSQL_GetCatalog();
  // The request registry, with its expiry thread.
  if (WSQL_Request::initialize() != 0) KSH_TRC_ERR("Unable to start the request registry");
  (void)WSQL_ExportRequest::initOnce();
  // The audit trail; a file that cannot be opened is reported and serving goes on.
  (void)WSQL_AuditOpen();
  // /health, /metrics and the access log, before the listener starts.
  (void)WSQL_OpsStart();
}

// Requests still running on the HTTP service's threads use their hub until the stopping thread's
// deletion of the services has returned (the last deletion waits for them). Hubs are destroyed
// only after that, or after a bound when that never comes.
void waitForServicesStopped() {
  constexpr auto kBound = std::chrono::seconds(30);
  std::unique_lock<std::mutex> g(gLifeLock);
  if (!gStopRequested) return;  // the hub threads ended by themselves: nothing was served
  if (!gLifeCv.wait_for(g, kBound, [] { return gServicesStopped; }))
    KSH_TRC_ERR("Hub services still stopping after %lld s; hubs released anyway",
                static_cast<long long>(kBound.count()));
}

// Joins every hub thread in list order, then destroys the hubs.
void joinHubThreads() {
  int count = 0;
  {
    LinkedListIter it(gHubList);
    while (void *v = it.Next()) {
      auto *hub = static_cast<WSQL_Hub *>(v);
      ++count;
      char alias[256], nex[256];
      std::snprintf(alias, sizeof alias, "%s", hub->getAliasName() ? hub->getAliasName() : "");
      std::snprintf(nex, sizeof nex, "%s", hub->getNEXName() ? hub->getNEXName() : "");
      KSH_TRC(KSH_TRC_STEP, "Waiting for hub %s %s termination.", alias, nex);
      if (hub->threadStarted()) {
        pthread_join(*hub->getThreadID(), nullptr);
        hub->setThreadStarted(false);
      }
      KSH_TRC_ERR("Thread for hub %s %s has terminated.", alias, nex);
    }
  }
  if (count == 0) {
    KSH_TRC_ERR("Error : No hubs on hub list");
    return;
  }
  waitForServicesStopped();
  // The health checks under way use their hubs.
  WSQL_OpsStop();
  LinkedListIter it(gHubList);
  while (void *v = it.Next()) {
    (void)it.Remove();
    delete static_cast<WSQL_Hub *>(v);
  }
}

// ---- The anchor's event ----

// Initialises the condition variable and then, only if that succeeded, the mutex; clears code and
// posted. 0 or an error number.
int anchorEventInit(WSQL_AnchorEvent *ev) {
  ev->code = 0;
  ev->posted = 0;
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_REALTIME);
  int rc = pthread_cond_init(&ev->cond, &ca);
  pthread_condattr_destroy(&ca);
  if (rc != 0) return rc;
  return pthread_mutex_init(&ev->mutex, nullptr);
}

void anchorEventPost(WSQL_AnchorEvent *ev, int code) {
  pthread_mutex_lock(&ev->mutex);
  ev->code = code;
  ev->posted = 1;
  pthread_cond_broadcast(&ev->cond);
  pthread_mutex_unlock(&ev->mutex);
}

// 0 when posted (code handed out, posted cleared), 110 when the deadline passed first.
int anchorEventTimedWait(WSQL_AnchorEvent *ev, int *code, const struct timespec *deadline) {
  int rc = 0;
  pthread_mutex_lock(&ev->mutex);
  while (!ev->posted) {
    rc = pthread_cond_timedwait(&ev->cond, &ev->mutex, deadline);
    if (rc == ETIMEDOUT) break;
    if (rc != 0 && rc != EINTR) break;
  }
  if (ev->posted) {
    rc = 0;
    if (code) *code = ev->code;
    ev->code = 0;
    ev->posted = 0;
  } else if (rc == ETIMEDOUT) {
    rc = KSH_TIMEDOUT;
  }
  pthread_mutex_unlock(&ev->mutex);
  return rc;
}

void anchorEventDestroy(WSQL_AnchorEvent *ev) {
  pthread_cond_destroy(&ev->cond);
  pthread_mutex_destroy(&ev->mutex);
}

// Waits on the anchor's event until posted or the bounded wait passes: 0 or 110. The wait is
// made in short slices, and between them the hub services are stopped again: a hub thread that
// was still creating its service when the stop came has one by now, and must end too.
int waitForMainThread(WSQL_Anchor *anchor) {
  constexpr long kSliceMillis = 250;
  struct timespec deadline = WSQL_DeadlineAfterMillis(WSQL_StopWaitMillis());
  for (;;) {
    struct timespec slice = WSQL_DeadlineAfterMillis(kSliceMillis);
    bool last = slice.tv_sec > deadline.tv_sec || (slice.tv_sec == deadline.tv_sec && slice.tv_nsec >= deadline.tv_nsec);
    int code = 0;
    int rc = anchorEventTimedWait(&anchor->event, &code, last ? &deadline : &slice);
    if (rc != KSH_TIMEDOUT || last) return rc;
    (void)WSQL_KDH_StopServer();
  }
}

// Hub threads that all ended before any service was published, with no stop asked for: the
// listener could not be opened. The host hears why.
void reportIfNeverServed() {
  bool stopping;
  {
    std::lock_guard<std::mutex> g(gLifeLock);
    stopping = gStopRequested;
  }
  if (stopping || gListeningReported.load()) return;
  std::string why = WSQL_KDH_ListenError();
  if (why.empty()) why = gHubList ? "no hub service could be published" : "no hub to serve";
  WSQL_NotifyStartFailure(why.c_str());
}

}  // namespace

long WSQL_StopWaitMillis() {
  return KSH_SettingLong("KSH_STOP_WAIT") * 1000;
}

void kshSetHostContext(const WSQL_HostContext *context) {
  std::lock_guard<std::mutex> g(gHostLock);
  gHost = context ? *context : WSQL_HostContext{};
}

void WSQL_NotifyListening(const char *address, int port) {
  if (gListeningReported.exchange(true)) return;
  KSH_TRC(KSH_TRC_DETAIL, "Listening on %s:%d", address ? address : "", port);
  WSQL_HostContext ctx = hostContext();
  if (ctx.listening) ctx.listening(ctx.host, address ? address : "", port);
}

void WSQL_NotifyListeningTls(const char *address, int port) {
  if (gTlsListeningReported.exchange(true)) return;
  KSH_TRC(KSH_TRC_DETAIL, "Listening with TLS on %s:%d", address ? address : "", port);
  WSQL_HostContext ctx = hostContext();
  if (ctx.listening) ctx.listening(ctx.host, address ? address : "", port);
}

void WSQL_NotifyStartFailure(const char *message) {
  KSH_TRC_ERR("Server cannot serve: %s", message ? message : "");
  WSQL_HostContext ctx = hostContext();
  if (ctx.startFailed) ctx.startFailed(ctx.host, message ? message : "");
}

int startServer(WSQL_Anchor *anchor) {
  KSH_TRC_SCOPE("startServer");
  {
    std::lock_guard<std::mutex> g(gLifeLock);
    gStopRequested = false;
    gServicesStopped = false;
    gStartedFor = anchor;
  }
  gListeningReported.store(false);
  gTlsListeningReported.store(false);
  setFileDirectory();
  gAnchor = anchor;
  WSQL_SetLocalServerSource(anchor && anchor->localServer ? localServerView : nullptr);

  initialiseSharedServices();

  // The list of an earlier run in this process was emptied by its main thread; it goes now.
  LinkedList *previous = gHubList;
  gHubList = WSQL_build_hub_list(anchor);
  if (previous && previous != gHubList && previous->NumEntries() == 0) delete previous;
  if (gHubList == nullptr) {
    KSH_TRC_ERR("Error : No hub list");
  } else {
    bool started = false;
    {
      // A stop that came while the services were being set up wins: no thread is started.
      std::lock_guard<std::mutex> g(gLifeLock);
      if (!gStopRequested) {
        (void)WSQL_KDH_StartServers();
        started = true;
      }
    }
    if (!started) KSH_TRC(KSH_TRC_DETAIL, "Stop requested during start; no hub thread started");
    joinHubThreads();
  }
  reportIfNeverServed();
  WSQL_OpsStop();
  WSQL_AuditClose();

  KSH_TRC(KSH_TRC_DETAIL, "main thread is terminating");
  if (anchor && (anchor->flags & WSQL_ANCHOR_START_MODE)) {
    anchorEventPost(&anchor->event, 1);
  } else {
    // Nobody waits on the event in this mode; linger a moment as the host expects, unless a
    // stop is already under way.
    std::unique_lock<std::mutex> g(gLifeLock);
    gLifeCv.wait_for(g, std::chrono::milliseconds(kTestModeLingerMillis), [] { return gStopRequested; });
  }
  return flow.ret(0);
}

namespace {

// stopServer's body; the wait's result (0 posted in time, 110 timed out, -1 no wait made).
int stopServerWait(WSQL_Anchor *anchor) {
  bool ranForAnchor;
  {
    std::lock_guard<std::mutex> g(gLifeLock);
    gStopRequested = true;
    ranForAnchor = anchor != nullptr && gStartedFor == anchor;
  }
  gLifeCv.notify_all();
  // No new connection is taken from here on; the requests in flight finish first, for up to
  // KSH_STOP_WAIT (their services and hubs stay up meanwhile).
  WSQL_KDH_StopAccepting(WSQL_StopWaitMillis());
  // The request registry is terminated first here (WSQL_Request::terminate: active requests
  // cancelled, expiry thread ended), before the hub services stop.
  (void)WSQL_Request::terminate();
  int rc = WSQL_KDH_StopServer();
  KSH_TRC(KSH_TRC_DETAIL, "Hub services stopped rc = %d", rc);
  {
    std::lock_guard<std::mutex> g(gLifeLock);
    gServicesStopped = true;
  }
  gLifeCv.notify_all();
  if (anchor == nullptr) return -1;
  if (!ranForAnchor) {
    // Nothing was started with this anchor (unsupported parameter, or the host could not name
    // its local server): nobody will post, so there is nothing to wait for.
    KSH_TRC(KSH_TRC_DETAIL, "Server was not started; no wait for the main thread");
    return -1;
  }
  int waitRc = waitForMainThread(anchor);
  KSH_TRC(KSH_TRC_DETAIL, "Wait Complete for Server main thread rc = %d", waitRc);
  return waitRc;
}

}  // namespace

int stopServer(WSQL_Anchor *anchor) {
  KSH_TRC_ENTRY("stopServer");
  (void)stopServerWait(anchor);
  KSH_TRC_EXIT("stopServer", 0);
  return 0;
}

extern "C" int kshstart(WSQL_Anchor *anchor) {
  KSH_TRC_ENTRY("kshstart");
  if (anchor == nullptr) {
    KSH_TRC_ERR("*** Error *** kshstart called without anchor");
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(gLifeLock);
    if (gStartedFor == anchor) gStartedFor = nullptr;
  }
  if (anchor->parmPresent == 0) {
    (void)startServer(anchor);
    KSH_TRC_EXIT("kshstart", 0);
    return 0;
  }
  char parm[sizeof anchor->parm + 1];
  std::memcpy(parm, anchor->parm, sizeof anchor->parm);
  parm[sizeof anchor->parm] = '\0';

  if (WSQL_CaseCompare(parm, "test") == 0) {
    (void)startServer(anchor);
  } else if (WSQL_CaseCompare(parm, "START") == 0) {
    WSQL_HostContext ctx = hostContext();
    if (ctx.getLocalServer == nullptr || ctx.getLocalServer(ctx.host, &anchor->hostHandle, &anchor->localServer) != 0) {
      KSH_TRC(KSH_TRC_DETAIL, "Host could not describe the local server; nothing started");
      KSH_TRC_EXIT("kshstart", 0);
      return 0;
    }
    anchor->flags |= WSQL_ANCHOR_START_MODE;
    if (ctx.testSetting) {
      if (ctx.testSetting(ctx.host, "VALIDATE", "YES") == 0)
        anchor->flags |= WSQL_ANCHOR_VALIDATE_USERS;
      else if (ctx.testSetting(ctx.host, "VALIDATE", "NO") == 0)
        anchor->flags &= ~static_cast<uint32_t>(WSQL_ANCHOR_VALIDATE_USERS);
    }
    if (anchorEventInit(&anchor->event) != 0) KSH_TRC_ERR("Unable to initialise the anchor's event");
    (void)startServer(anchor);
  } else {
    KSH_TRC_ERR("*** Error *** Unsupported parm '%s'", parm);
  }
  KSH_TRC_EXIT("kshstart", 0);
  return 0;
}

extern "C" int kshReopenLogs(void) { return KSH_ReopenLogFiles(); }

extern "C" int kshstop(WSQL_Anchor *anchor) {
  KSH_TRC_ENTRY("kshstop");
  int waitRc = stopServerWait(anchor);
  // The event is torn down only when the main thread has posted: after a timed-out wait it may
  // still post later, and must find a live event.
  if (anchor && (anchor->flags & WSQL_ANCHOR_START_MODE) && waitRc == 0) anchorEventDestroy(&anchor->event);
  KSH_TRC_EXIT("kshstop", 0);
  return 0;
}
