// The request registry and the execution of a request: registration, handles, persistence, the
// expiry thread and shutdown; then Start (access check and log-on), Fetch and WriteResponse (the
// result document), the events answer and GetResults for the hub caches. SQL generation lives in
// kshsqlgen.cpp and the row writer in kshrow.cpp.
#include "server/exec/kshreq.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string>
#include <strings.h>

#include "common/kshrc.h"
#include "platform/ksh_alias.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_sys.h"
#include "platform/ksh_trace.h"
#include "server/catalog/kshtab.h"
#include "server/hub/kshdsr.h"
#include "server/exec/kshrow.h"
#include "server/request/kshrec.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"
#include "server/hub/kshnode.h"
#include "server/hub/kshsit.h"

KSH_TRACE_UNIT("kshreq");

namespace {

// ---- registry globals ----
// Every live request; its own internal lock. Set and cleared under requestListMutex.
std::atomic<LinkedList *> requestList{nullptr};
// Registry walks, handle look-ups, and every request's entry into and exit from the list: a walk
// never meets a request that is being constructed or destroyed.
pthread_mutex_t requestListMutex = PTHREAD_MUTEX_INITIALIZER;
// Makes "convert a handle, then use the request" atomic against the request's destruction: the
// destructor releases the handle and leaves the list under it. Taken after requestListMutex and
// never held while waiting.
pthread_mutex_t handleMutex = PTHREAD_MUTEX_INITIALIZER;
WaitEvent *requestListTimer = nullptr;     // the expiry thread waits here; posts wake it
pthread_t requestListThreadID{};
bool requestListThreadStarted = false;
int requestExpiry = WSQL_REQ_DEFAULT_EXPIRY;
// Seconds between the expiry thread's passes (KSH_REQUEST_SCOUT; short values are for tests).
int scoutSeconds = 60;

constexpr int kTermCancelWaitMs = 1000;
constexpr int kTermActiveWaitMs = 10000;


struct MutexGuard {
  explicit MutexGuard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~MutexGuard() { pthread_mutex_unlock(m_); }
  pthread_mutex_t *m_;
};

// Set while this thread walks the registry under requestListMutex and may delete the requests it
// meets (the expiry thread, terminate): their destructors find the lock held already.
thread_local bool tlRegistryWalk = false;

// requestListMutex for a walk that deletes requests.
struct RegistryWalk {
  RegistryWalk() : guard(&requestListMutex) { tlRegistryWalk = true; }
  ~RegistryWalk() { tlRegistryWalk = false; }
  // Lets the lock go while the walker waits for other threads (that may destroy requests).
  void pause() { pthread_mutex_unlock(&requestListMutex); }
  void resume() { pthread_mutex_lock(&requestListMutex); }
  MutexGuard guard;
};

bool describeOn() {
  static KSH_TraceUnit *unit = &ksh_trace_unit_;
  return KSH_TraceOn(unit, KSH_TRC_ERROR) && KSH_TraceOn(unit, KSH_TRC_DETAIL) && KSH_TraceOn(unit, KSH_TRC_STEP);
}

// Logon failures that mean the user id or password was refused.
const int kLogonRefused[] = {1005, 1006, 1010, 1011, 1015, 1021, 11, 8};

bool startsWithWord(const char *text, const char *word) {
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n' || *text == '(') ++text;
  size_t n = strlen(word);
  if (strncasecmp(text, word, n) != 0) return false;
  char c = text[n];
  return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(' || c == '*';
}

// A raw statement that only reads: one SELECT, with at most a trailing ";".
bool isReadOnlySql(const char *sql) {
  if (!sql || !startsWithWord(sql, "SELECT")) return false;
  const char *semi = strchr(sql, ';');
  if (!semi) return true;
  for (const char *p = semi + 1; *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

// The hub's command tables: a statement that reads one with a CLCMD condition runs that command.
// "thresh:" commands record threshold overrides and are writes; the remote table runs only those.
constexpr const char *kLocalCommandTable = "CLACTLCL";
constexpr const char *kRemoteCommandTable = "CLACTRMT";
constexpr const char *kThresholdCommand = "thresh:";

// The table part of name ("O4SRV.CLACTLCL" gives "CLACTLCL").
const char *tablePart(const char *name) {
  if (!name) return "";
  const char *dot = strrchr(name, '.');
  return dot ? dot + 1 : name;
}

bool namesTable(const char *name, const char *table) { return strcasecmp(tablePart(name), table) == 0; }

bool isThresholdCommand(const char *value) {
  if (!value) return false;
  while (*value == ' ' || *value == '\t' || *value == '\r' || *value == '\n') ++value;
  return strncasecmp(value, kThresholdCommand, strlen(kThresholdCommand)) == 0;
}

bool containsNoCase(const char *text, const char *word) {
  std::string upper(text ? text : ""), w(word);
  for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  for (char &ch : w) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return upper.find(w) != std::string::npos;
}

// A raw statement that names a command table, wherever and however: it can run any command,
// since a command may also come as a bound value that the text does not show. The hub's dialect
// has no quoted names, no escapes and no comments in client statements, and a name is one run of
// name characters, so a statement that names a command table holds the table's name as one run
// of characters in some letter case; searching the whole text for it finds every such statement
// (and, conservatively, also one that merely quotes the name in a literal).
bool rawSqlNamesCommandTable(const char *sql) {
  if (!sql) return false;
  return containsNoCase(sql, kRemoteCommandTable) || containsNoCase(sql, kLocalCommandTable);
}

// A structured request that may run threshold commands: any request on the remote command table,
// and one on the local command table whose filters or values carry a threshold command (operator
// messages there are not writes), or whose values are bound again when it is resumed (its later
// values are not known now).
bool recordRunsThresholdCommands(const char *tableName, const WSQL_Request_t *rec, uint32_t requestType) {
  const char *recTable = rec ? rec->table : nullptr;
  if (namesTable(tableName, kRemoteCommandTable) || namesTable(recTable, kRemoteCommandTable)) return true;
  if (!namesTable(tableName, kLocalCommandTable) && !namesTable(recTable, kLocalCommandTable)) return false;
  if (requestType & WSQL_RT_INPUT) return true;
  if (!rec) return false;
  for (int i = 0; i < rec->filterCount && i < WSQL_REC_MAXFILTERS; ++i)
    if (isThresholdCommand(rec->filters[i].value)) return true;
  for (int i = 0; i < rec->valueCount && i < WSQL_REC_MAXVALUES; ++i)
    if (isThresholdCommand(rec->values[i])) return true;
  for (int i = 0; i < rec->dataCount && i < WSQL_REC_MAXDATA; ++i)
    if (isThresholdCommand(rec->dataItems[i].value)) return true;
  return false;
}

}  // namespace

// ---- registry ----

int WSQL_Request::initialize() {
  KSH_TRC_SCOPE("WSQL_Request::initialize");
  MutexGuard g(&requestListMutex);
  if (requestList) return flow.ret(KSH_OK);
  requestList.store(new (std::nothrow) LinkedList());
  requestListTimer = new (std::nothrow) WaitEvent();
  if (!requestList || !requestListTimer) {
    delete requestList.load();
    delete requestListTimer;
    requestList.store(nullptr);
    requestListTimer = nullptr;
    return flow.ret(KSH_NOMEM);
  }
  requestExpiry = static_cast<int>(KSH_SettingLong("KSH_REQUEST_EXPIRY"));
  if (KSH_SettingIsSet("KSH_REQUEST_EXPIRY")) {
    KSH_TRC(KSH_TRC_DETAIL, "Request expiry interval set to %d seconds", requestExpiry);
  }
  scoutSeconds = static_cast<int>(KSH_SettingLong("KSH_REQUEST_SCOUT"));
  if (scoutSeconds < 1) scoutSeconds = 1;
  int rc = pthread_create(&requestListThreadID, nullptr, deleteExpiredRequests, requestList.load());
  requestListThreadStarted = rc == 0;
  if (rc != 0) KSH_TRC_ERR("Unable to start the request expiry thread rc=%d", rc);
  return flow.ret(rc);
}

int WSQL_Request::registeredCount() {
  MutexGuard g(&requestListMutex);
  LinkedList *list = requestList.load();
  return list ? list->NumEntries() : 0;
}

int WSQL_Request::persistedCount() {
  MutexGuard g(&requestListMutex);
  // A request leaves the list under the handle mutex, in its destructor: holding it keeps every
  // request of the walk alive.
  MutexGuard h(&handleMutex);
  LinkedList *list = requestList.load();
  if (!list) return 0;
  int n = 0;
  LinkedListIter it(list);
  while (void *v = it.Next())
    if (static_cast<WSQL_Request *>(v)->isPersisted()) ++n;
  return n;
}

void WSQL_Request::describe(char *out, size_t cap) const {
  out[0] = '\0';
  if (!describeOn()) return;
  snprintf(out, cap, "%s %.16s[%.16s] (%p) %u", table_ ? table_->TableName() : "", userid_, clientAddress_,
           static_cast<const void *>(this), handle_);
}

void *WSQL_Request::deleteExpiredRequests(void *arg) {
  LinkedList *list = static_cast<LinkedList *>(arg);
  for (;;) {
    struct timespec deadline = WSQL_DeadlineAfterMillis(scoutSeconds * 1000L);
    int code = 0;
    int rc = requestListTimer->timedWait(&code, &deadline);
    if (rc != KSH_TIMEDOUT || code != 0) {
      KSH_TRC(KSH_TRC_DETAIL, "Signal received: exiting rc=%d code=%d", rc, code);
      break;
    }
    time_t now = time(nullptr);
    KSH_TRC(KSH_TRC_DETAIL, "Scouting for expired requests - Wakeup at %ld/%ld rc=%d code=%d",
            static_cast<long>(now), static_cast<long>(deadline.tv_sec), rc, code);
    RegistryWalk walk;
    LinkedListIter it(list);
    while (WSQL_Request *r = static_cast<WSQL_Request *>(it.Next())) {
      char d[160];
      r->describe(d, sizeof d);
      if (!r->isPersisted()) {
        KSH_TRC(KSH_TRC_STEP, "Skipping Non-Persisted Request %s", d);
      } else if (!r->hasExpired(now)) {
        KSH_TRC(KSH_TRC_STEP, "Skipping Non-Expired Persist Request %s", d);
      } else if (!r->isActive()) {
        KSH_TRC(KSH_TRC_DETAIL, "Deleting Expired Persist Request %s", d);
        r->Done(0);
        delete r;
      } else if (!(r->requestType_ & WSQL_RT_ASYNC)) {
        KSH_TRC(KSH_TRC_DETAIL, "Skipping Active Expired Persist Request %s", d);
      } else {
        KSH_TRC(KSH_TRC_STEP, "Get lock request %s", d);
        r->event_.lockMutex();
        if (r->status_ & WSQL_RS_WAITING) {
          KSH_TRC(KSH_TRC_DETAIL, "Signal Cancel Persist Request status=>%d %s", WSQL_REQ_CANCELLED, d);
          r->event_.heldPost(WSQL_REQ_CANCELLED);
          r->status_ &= ~WSQL_RS_PERSISTED;
        } else {
          KSH_TRC(KSH_TRC_DETAIL, "Skipping Active Expired Persist Asynch Request %s", d);
        }
        r->event_.unlockMutex();
        KSH_TRC(KSH_TRC_STEP, "Rel lock request %s", d);
      }
    }
  }
  return nullptr;
}

int WSQL_Request::terminate() {
  KSH_TRC_SCOPE("WSQL_Request::terminate");
  if (!requestList) return flow.ret(KSH_OK);
  if (requestListThreadStarted) {
    requestListTimer->post(1);
    pthread_join(requestListThreadID, nullptr);
    requestListThreadStarted = false;
  }
  bool active = false;
  {
    RegistryWalk walk;
    LinkedListIter it(requestList.load());
    while (WSQL_Request *r = static_cast<WSQL_Request *>(it.Next())) {
      char d[160];
      r->describe(d, sizeof d);
      if (r->requestType_ & WSQL_RT_ASYNC) {
        r->event_.lockMutex();
        if (r->status_ & WSQL_RS_WAITING) {
          KSH_TRC(KSH_TRC_DETAIL, "Signal Cancel status=>%d %s", WSQL_REQ_CANCELLED, d);
          r->event_.heldPost(WSQL_REQ_CANCELLED);
          r->status_ &= ~WSQL_RS_PERSISTED;
          r->status_ |= WSQL_RS_TERMCANCEL;
          r->event_.unlockMutex();
          KSH_TRC(KSH_TRC_DETAIL, "Wait on request cancel to Complete %s", d);
          struct timespec deadline = WSQL_DeadlineAfterMillis(kTermCancelWaitMs);
          int code = 0;
          // The cancelled request's thread deletes it, which takes the registry's lock.
          walk.pause();
          int rc = requestListTimer->timedWait(&code, &deadline);
          walk.resume();
          KSH_TRC(KSH_TRC_DETAIL, "Request cancel wait Completed rc=%d code=%d. %s", rc, code, d);
          continue;  // r may be gone by now
        }
        r->event_.unlockMutex();
      }
      if (r->isPersisted() && !r->isActive()) {
        KSH_TRC(KSH_TRC_DETAIL, "Deleting Inactive Persist Request %s", d);
        r->Done(0);
        delete r;
      } else if (r->isPersisted()) {
        KSH_TRC(KSH_TRC_DETAIL, "Skipping Active Persist Request %s", d);
        active = true;
      } else {
        KSH_TRC(KSH_TRC_DETAIL, "Skipping Active Request %s", d);
        active = true;
      }
    }
  }
  bool both = KSH_TraceOn(&ksh_trace_unit_, KSH_TRC_DETAIL) && KSH_TraceOn(&ksh_trace_unit_, KSH_TRC_STEP);
  int code = 0;
  if (active) {
    if (both) KSH_TRC(KSH_TRC_DETAIL, "Waiting %d seconds for Active Request(s) to complete", 10);
    // Each dying request posts the timer; wait until the list is empty or the time is up.
    int64_t end = KSH_MonotonicMillis() + kTermActiveWaitMs;
    for (;;) {
      if (requestList.load()->NumEntries() == 0) break;
      int64_t left = end - KSH_MonotonicMillis();
      if (left <= 0) break;
      struct timespec deadline = WSQL_DeadlineAfterMillis(left < 200 ? left : 200);
      (void)requestListTimer->timedWait(&code, &deadline);
    }
  } else {
    if (both) KSH_TRC(KSH_TRC_DETAIL, "Yielding requestList");
    struct timespec deadline = WSQL_DeadlineAfterMillis(0);
    (void)requestListTimer->timedWait(&code, &deadline);
  }
  bool left = false;
  {
    MutexGuard g(&requestListMutex);
    {
      LinkedListIter it(requestList.load());
      while (WSQL_Request *r = static_cast<WSQL_Request *>(it.Next())) {
        left = true;
        KSH_TRC(KSH_TRC_STEP, "Active Request detected (%p) %u a=%d p=%d", static_cast<void *>(r), r->handle_,
                r->isActive() ? 1 : 0, r->isPersisted() ? 1 : 0);
      }
    }
    if (!left) {
      delete requestList.load();
      requestList.store(nullptr);
      delete requestListTimer;
      requestListTimer = nullptr;
    }
  }
  return flow.ret(KSH_OK);
}

WSQL_Request::WSQL_Request(WSQL_Hub *hub, WSQL_HttpServer *server) : server_(server), hub_(hub) {
  sqlText_[0] = '\0';
  setExpiry();
  if (KSH_RequestAliases()->reserve(this, &handle_) != KSH_OK) {
    handle_ = 0;
    KSH_TRC_ERR("Unable to reserve a request handle (%p)", static_cast<void *>(this));
  }
  status_ = WSQL_RS_ACTIVE;
  MutexGuard g(&requestListMutex);
  LinkedList *list = requestList.load();
  if (list && list->AppendEntry(this) != 0) KSH_TRC_ERR("Unable to register request (%p)", static_cast<void *>(this));
}

WSQL_Request::~WSQL_Request() {
  {
    // The request leaves the registry before anything of it changes: a registry walk (which
    // holds requestListMutex) then never reads a request being destroyed, nor takes one that
    // its owner is deleting for an expired parked request and deletes it a second time.
    bool walking = tlRegistryWalk;
    if (!walking) pthread_mutex_lock(&requestListMutex);
    {
      MutexGuard g(&handleMutex);
      if (handle_) (void)KSH_RequestAliases()->release(handle_);
      if (LinkedList *list = requestList.load()) list->RemoveEntry(this);
    }
    if (!walking) pthread_mutex_unlock(&requestListMutex);
  }
  status_ &= ~WSQL_RS_ACTIVE;
  delete subRequest_;
  subRequest_ = nullptr;
  delete request_;
  request_ = nullptr;
  if (ownsTable_) delete table_;
  table_ = nullptr;
  if (requestType_ & WSQL_RT_ASYNC) {
    KSH_TRC(KSH_TRC_STEP, "Get lock request (%p) %u", static_cast<void *>(this), handle_);
    event_.lockMutex();
    if (status_ & WSQL_RS_TERMCANCEL) {
      status_ &= ~WSQL_RS_TERMCANCEL;
      KSH_TRC(KSH_TRC_DETAIL, "Signal term wait (%p) %u", static_cast<void *>(this), handle_);
      if (requestListTimer) requestListTimer->post(4);
    }
    KSH_TRC(KSH_TRC_STEP, "Rel lock request (%p) %u", static_cast<void *>(this), handle_);
    event_.unlockMutex();
  }
}

namespace {
// Compares two 16-byte credential fields in time that does not depend on where they differ.
bool sameField(const char (&a)[16], const char (&b)[16]) {
  unsigned char diff = 0;
  for (size_t i = 0; i < 16; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

WSQL_Request *WSQL_Request::locateRequest(uint32_t handle, WSQL_HttpServer *server, const char *userid,
                                          const char *password) {
  MutexGuard g(&requestListMutex);
  MutexGuard h(&handleMutex);
  WSQL_Request *r = static_cast<WSQL_Request *>(KSH_RequestAliases()->convert(handle));
  if (!r) return nullptr;
  char want[16] = {};
  if (userid) memcpy(want, userid, strnlen(userid, 16));
  char key[16] = {};
  if (password) memcpy(key, password, strnlen(password, 16));
  // A parked request belongs to the user who created it, with the password it was created with
  // (it runs with those credentials without a new logon); anyone else does not see it.
  // Both fields are compared whatever the first gives, so the time does not tell which one differed.
  bool owner = (static_cast<int>(sameField(want, r->userid_)) & static_cast<int>(sameField(key, r->password_))) != 0;
  if (!r->isPersisted() || r->isActive() || !owner) {
    KSH_TRC(KSH_TRC_DETAIL, "Handle %u not available for user %.16s", handle, want);
    return nullptr;
  }
  r->server_ = server;
  r->status_ |= WSQL_RS_ACTIVE;
  return r;
}

int WSQL_Request::Done(int code) {
  if (subRequest_) {
    subRequest_->Lock();
    if (subRequest_->CurrentState() == DS_SQLRequest::Opened) subRequest_->close();
    if (subRequest_->CurrentState() == DS_SQLRequest::Created) subRequest_->drop();
    subRequest_->Unlock();
  }
  if (request_) {
    request_->Lock();
    if (request_->CurrentState() == DS_SQLRequest::Opened && code != WSQL_REQ_CANCELLED) request_->close();
    if (request_->CurrentState() == DS_SQLRequest::Created) request_->drop();
    request_->Unlock();
  }
  return KSH_OK;
}

void WSQL_Request::setExpiry() { expiry_ = time(nullptr) + requestExpiry; }

void WSQL_Request::Exit(void *parameter, int32_t status) {
  WSQL_Request *parm = static_cast<WSQL_Request *>(parameter);
  // The parameter is only trusted after the registry confirms it is still a live request:
  // reading the handle of a deleted request would be a use after free.
  MutexGuard g(&handleMutex);
  uint32_t handle = 0;
  void *obj = nullptr;
  LinkedList *list = requestList.load();
  if (list && list->OnList(parm)) {
    handle = parm->handle_;
    obj = KSH_RequestAliases()->convert(handle);
  }
  if (obj != parm) {
    KSH_TRC_ERR("Request Exit alias %u object(%p) != parm(%p) reqStatus %d ", handle, obj, parameter,
                static_cast<int>(status));
    return;
  }
  KSH_TRC(KSH_TRC_DETAIL, "Signal request status=%d %s %.16s[%.16s] (%p) %u", static_cast<int>(status),
          parm->table_ ? parm->table_->TableName() : "", parm->userid_, parm->clientAddress_, parameter, handle);
  parm->event_.post(status);
}

// ---- execution ----

int WSQL_Request::verifyUser() {
  char user[17];
  memcpy(user, userid_, 16);
  user[16] = '\0';
  int level = hub_->verifyUser(user);
  // Threshold commands are writes on every path that can reach the command tables: the status,
  // activation and threshold methods, any structured query that can carry one, and any raw
  // statement that names a command table at all.
  bool writes = (methods_ & 0xF0E00000u) != 0 ||
                (requestType_ & (WSQL_RT_INSERT | WSQL_RT_DELETE | WSQL_RT_UPDATE)) != 0 ||
                (rawSql_ && !isReadOnlySql(sqlText_)) || (rawSql_ && rawSqlNamesCommandTable(sqlText_)) ||
                (!rawSql_ && recordRunsThresholdCommands(table_ ? table_->TableName() : nullptr, record_, requestType_)) ||
                (record_ && rawSqlNamesCommandTable(record_->subSql));
  if (writes) return level == WSQL_ACCESS_UPDATE ? KSH_OK : KSH_FAILED;
  return level == WSQL_ACCESS_NONE ? KSH_FAILED : KSH_OK;
}

bool WSQL_Request::recordChangesHub(const WSQL_Request_t *rec, const char *action) {
  if (!rec) return false;
  // Alert, Acknowledge, Reset, Resurface, WTO, Activate, Deactivate, Thresholds, and the meta
  // methods (EMail, Export, Redirect, Execute).
  constexpr uint32_t kChangingMethods = 0xF2EF0000u;
  if (rec->methods & kChangingMethods) return true;
  if (WSQL_ParseAction(action).anyCase & (QV_A_INSERT | QV_A_DELETE | QV_A_UPDATE)) return true;
  if (rec->sql && (!isReadOnlySql(rec->sql) || rawSqlNamesCommandTable(rec->sql))) return true;
  return recordRunsThresholdCommands(nullptr, rec, 0) || rawSqlNamesCommandTable(rec->subSql);
}

int WSQL_Request::runSubQueryForm(int flags) {
  subRequest_->useGlobalPath();
  // On a hub that validates users the sub-query is moved to a private path: it logs on as the
  // request's user, like the main statement.
  if (credentials_) memcpy(subRequest_->loginId(), request_->loginId(), 48);
  int rc = subRequest_->login(flags);
  if (rc == 0) rc = subRequest_->create(0, nullptr);
  if (rc == 0) rc = request_->create(0, nullptr);
  if (rc == 0) rc = subRequest_->open();
  while (rc == 0) {
    rc = subRequest_->fetch();
    if (rc != 0) break;
    if (request_->CurrentState() != DS_SQLRequest::Created) {
      KSH_TRC_ERR("Request not Created %d.", static_cast<int>(request_->CurrentState()));
      rc = KSH_FAILED;
      break;
    }
    rc = buildInput(record_);
    if (rc != 0) break;
    rc = request_->open();
    if (rc == 0) request_->close();
  }
  if (subRequest_->CurrentState() == DS_SQLRequest::Opened) subRequest_->close();
  return rc == HUBSQL_NO_MORE_ROWS ? 0 : rc;
}

bool WSQL_Request::isLogonRefusal(int status) {
  for (int s : kLogonRefused)
    if (status == s) return true;
  return false;
}

int WSQL_Request::refuseMissingCredentials() {
  logonRefused_ = true;
  KSH_TRC_ERR("Must specify a Userid or Password for NEX validation.");
  if (server_) server_->setRequestError(true, "Missing Userid or Password for NEX validation.", nullptr, 401);
  return KSH_FAILED;
}

int WSQL_Request::Start() {
  KSH_TRC_SCOPE("WSQL_Request::Start");
  if (!request_) return flow.ret(KSH_NOTFOUND);
  int flags = 0;
  // Neither a user id nor a password: the client gave no credentials at all.
  bool noCredentials = userid_[0] == '\0' && password_[0] == '\0';
  if (credentials_) {
    // A client's request (SOAP or query string) logs on with its own credentials wherever the
    // hub validates users: flag 1 makes even the query string's shared path a private one then.
    char *logon = request_->loginId();
    memcpy(logon, userid_, 16);
    memcpy(logon + 16, password_, 16);
    memcpy(logon + 32, clientAddress_, 16);
    if (!(requestType_ & QV_T_SOAPMETHOD)) request_->useGlobalPath();
    flags = 1;
    if (noCredentials && hub_->getValidate() == WSQL_VALIDATE_USERS) return flow.ret(refuseMissingCredentials());
  } else {
    request_->useGlobalPath();
  }
  int rc = request_->login(flags);
  // A hub whose validation was learnt only by this logon refuses a SOAP request without
  // credentials the same way.
  if (rc == HUBSQL_LOGON_REFUSED && noCredentials && flags == 1 && hub_->getValidate() == WSQL_VALIDATE_USERS)
    return flow.ret(refuseMissingCredentials());
  if (rc != 0) {
    const char *msg = "Unable to connect to NEX.";
    const char *detail = hub_->getNEXName();
    char user[17];
    memcpy(user, userid_, 16);
    user[16] = '\0';
    if (isLogonRefusal(rc)) {
      logonRefused_ = true;
      msg = "NEX logon validation failed.";
      detail = user;
    }
    if (rc == HUBSQL_NOT_NLS && !hub_->isHubNLS()) msg = "HUB Version is incompatible.";
    if (server_) server_->setRequestError(true, msg, detail, rc);
    KSH_TRC_ERR("%s %s status %d", msg, detail, rc);
    return flow.ret(rc);
  }
  // The access lists are consulted only once the hub has accepted the logon, so that the answers
  // to a client without valid credentials never tell which users the lists name.
  if (credentials_ && verifyUser() != KSH_OK) {
    if (server_) server_->setRequestError(true, "Hub User Access List Validation Failed.", nullptr, KSH_FAILED);
    KSH_TRC_ERR("Hub User Access List Validation Failed for %.16s", userid_);
    return flow.ret(KSH_FAILED);
  }
  if ((requestType_ & QV_T_STATUSHIST) && (requestType_ & WSQL_RT_INPUT) && subRequest_) {
    rc = runSubQueryForm(flags);
  } else {
    HubSql_Exit *exit = nullptr;
    if ((requestType_ & QV_T_SOAPMETHOD) && (requestType_ & WSQL_RT_ASYNC)) exit = &exitRecord_;
    rc = request_->create(0, exit);
    if (rc == 0 && (requestType_ & WSQL_RT_INPUT)) {
      if (request_->CurrentState() != DS_SQLRequest::Created) {
        KSH_TRC_ERR("Request not Created %d.", static_cast<int>(request_->CurrentState()));
        rc = KSH_FAILED;
      } else {
        rc = buildInput(record_);
      }
    }
  }
  if (rc == -1) {
    KSH_TRC_ERR("Request Protocol Error (-1) %d.", rc);
    rc = KSH_FAILED;
  } else if (rc != 0) {
    KSH_TRC_ERR("Request Error %d.", rc);
  } else {
    publishRuntimeTable();
  }
  return flow.ret(rc);
}

int WSQL_Request::Process(const char *) { return KSH_OK; }

int WSQL_Request::appendTableStart(bool withHandle) {
  char head[256];
  const char *name = table_ ? table_->TableName() : "";
  const char *object = table_ ? table_->ObjectName() : "";
  // Names come from the catalog or a dynamic table named by the request; escape them so that an
  // odd name cannot break the document.
  int rc = server_->append("<TABLE name=\"");
  rc |= server_->appendText(name);
  if (withHandle) {
    snprintf(head, sizeof head, "\" handle=\"%u", handle_);
    rc |= server_->append(head);
  }
  rc |= server_->append("\">\n<OBJECT>");
  rc |= server_->appendText(object);
  rc |= server_->append("</OBJECT>\n");
  return rc;
}

// Fetches and writes the rows of an open statement (after "<DATA>\n" at the first row).
int WSQL_Request::fetchRows(uint32_t actions, bool echoQueryItems) {
  int rows = 0;
  int rc = 0;
  bool wasOpen = request_->CurrentState() == DS_SQLRequest::Opened;
  for (;;) {
    rc = request_->fetch();
    if (rc != 0) break;
    const sqlda *out = request_->getOutputSQLDA();
    if (rows == 0) {
      server_->append("<DATA>\n");
      cacheAttributes(out);
    }
    ++rows;
    if (writeRow(out) != 0) {
      server_->setRequestMemoryError();
      break;
    }
  }
  int ended = 0;
  if (wasOpen && rc != HUBSQL_NO_MORE_ROWS && rc != 0 && !server_->isRequestErrorSet()) {
    // The rows ended early (a lost connection, say): the answer is incomplete, so say so
    // instead of passing it off as the whole result.
    ended = rc;
    char msg[64];
    snprintf(msg, sizeof msg, "Unable to fetch rows (%d)", rc);
    KSH_TRC_ERR("%s %s after %d rows", msg, table_ ? table_->TableName() : "", rows);
    server_->setRequestError(false, msg, nullptr, rc);
  }
  if (wasOpen) request_->close();
  if (rows > 0) {
    server_->append("</DATA>");
  } else if (actions & QV_A_INSERT) {
    server_->append("<DATA>\n<ROW>\n");
    server_->append("<RC>0</RC>");
    if (echoQueryItems) appendQueryEcho();
    server_->append("</ROW>\n</DATA>\n");
  }
  return ended;
}

// The insert echo of a query-string request: one element per item but "xsl" and "table".
void WSQL_Request::appendQueryEcho() {
  WSQL_QueryItem *items = server_->getQueryItems();
  int n = server_->getNumQueryItems();
  for (int i = 0; i < n; ++i) {
    const char *name = items[i].name;
    const char *value = items[i].value ? items[i].value : "";
    if (!name || strcasecmp(name, "xsl") == 0 || strcasecmp(name, "table") == 0) continue;
    if (strcasecmp(name, "password") == 0) continue;  // a secret is never shown in an answer
    if (!WSQL_IsXmlName(name)) continue;
    if (strncasecmp(name, "filter", 6) == 0 || strncasecmp(name, "afilter", 7) == 0) {
      // The parser cut the value into column, operator and value (three terminated texts).
      const char *col = value;
      const char *op = col + strlen(col) + 1;
      const char *val = op + strlen(op) + 1;
      if (!WSQL_IsXmlName(col)) continue;
      server_->append("<");
      server_->append(col);
      server_->append(">");
      server_->appendText(val);
      server_->append("</");
      server_->append(col);
      server_->append(">");
      continue;
    }
    server_->append("<");
    server_->append(name);
    server_->append(">");
    server_->appendText(value);
    server_->append("</");
    server_->append(name);
    server_->append(">");
  }
}

int WSQL_Request::Fetch(const char *action, bool flag) { return fetch(WSQL_ParseAction(action).anyCase, flag); }

int WSQL_Request::fetch(uint32_t actions, bool) {
  KSH_TRC_ENTRY("WSQL_Request::Fetch");
  setExpiry();
  bool persist = record_ && (record_->elements & QV_E_PERSIST);
  const bool json = server_->jsonAnswer();
  if (json) appendJsonTableStart(persist || isPersisted());
  else appendTableStart(persist || isPersisted());
  int status = 0;
  if (request_) {
    bool subForm = (requestType_ & QV_T_STATUSHIST) && (requestType_ & WSQL_RT_INPUT);
    if (request_->CurrentState() != DS_SQLRequest::Opened && !subForm) {
      status = request_->open();
      if (status == 0 && (requestType_ & WSQL_RT_ASYNC)) {
        KSH_TRC(KSH_TRC_DETAIL, "Request waiting... %s %.16s[%.16s] (%p) %u", table_ ? table_->TableName() : "",
                userid_, clientAddress_, static_cast<void *>(this), handle_);
        event_.lockMutex();
        status_ |= WSQL_RS_WAITING;
        int code = 0;
        event_.heldWait(&code);
        status_ &= ~WSQL_RS_WAITING;
        event_.unlockMutex();
        status = code;
        KSH_TRC(KSH_TRC_DETAIL, "Request signaled  status=%d %s %.16s[%.16s] (%p) %u", status,
                table_ ? table_->TableName() : "", userid_, clientAddress_, static_cast<void *>(this), handle_);
      }
    }
    if (status != 0) {
      char msg[64];
      if (status == WSQL_REQ_CANCELLED) snprintf(msg, sizeof msg, "Request has been cancelled");
      else snprintf(msg, sizeof msg, "Unable to open request (%d)", status);
      KSH_TRC_ERR("%s %s %.16s[%.16s] (%p) %u", msg, table_ ? table_->TableName() : "", userid_, clientAddress_,
                  static_cast<void *>(this), handle_);
      server_->setRequestError(false, msg, nullptr, status);
    } else if (json) {
      fetchRowsJson();
    } else if (!(actions & QV_A_EVENTS)) {
      // After the sub-query form ran in Start the statement is closed: no rows, and an insert
      // still gets its echo.
      fetchRows(actions, false);
    } else {
      buildEventsXML();
    }
  }
  server_->append(json ? "]}\n" : "\n</TABLE>\n");
  KSH_TRC(KSH_TRC_STEP, "Response is l'%d", static_cast<int>(server_->getBuffer() ? server_->getBuffer()->getLength() : 0));
  KSH_TRC_EXIT("WSQL_Request::Fetch", status);
  return status;
}

namespace {
// A failed send is the client's loss: traced. 6 is the writer's answer replaced by an error page
// (past the largest answer, or without memory for it), which the writer traced itself.
void traceSend(int rc, const char *what) {
  KSH_TRC(rc == KSH_FAILED ? KSH_TRC_DETAIL : KSH_TRC_ERROR, "Unable to send %s: rc=%d (%s)", what, rc,
          KSH_ResultText(rc));
}
}  // namespace

int WSQL_Request::WriteResponse() { return writeResponse(WSQL_ParseAction(server_->getQueryValue("action")).anyCase); }

int WSQL_Request::writeResponse(uint32_t actions) {
  if (server_->jsonAnswer()) return writeJsonAnswer();
  KSH_TRC_ENTRY("WSQL_Request::WriteResponse");
  // The document is made in the buffer and goes out with its status line only once the rows are
  // all there: a statement that cannot be opened, or rows that end early, get the caller's error
  // page instead of an answer that looks whole.
  server_->append("<REQUEST xmlns:dt=\"");
  static const std::string dtNamespace = KSH_SettingString("KSH_DT_NAMESPACE");
  server_->append(dtNamespace.c_str());
  server_->append("\" >\n<PARMS>\n");
  WSQL_QueryItem *items = server_->getQueryItems();
  int n = server_->getNumQueryItems();
  for (int i = 0; i < n; ++i) {
    const char *name = items[i].name;
    if (!name || !WSQL_IsXmlName(name)) continue;
    server_->append("<");
    server_->append(name);
    server_->append(">");
    // The statement text is not shown, nor is a password: the answer may be cached.
    if (strcasecmp(name, "sql") != 0 && strcasecmp(name, "password") != 0) {
      const char *value = items[i].value ? items[i].value : "";
      if (strncasecmp(name, "filter", 6) == 0 || strncasecmp(name, "afilter", 7) == 0 ||
          strcasecmp(name, "parma") == 0) {
        // The parser cut these values at their semicolons; show them whole again.
        std::string whole = WSQL_JoinCutValue(value, strcasecmp(name, "parma") == 0 ? 1 : 2);
        server_->appendText(whole.c_str());
      } else {
        server_->appendText(value);
      }
    }
    server_->append("</");
    server_->append(name);
    server_->append(">");
  }
  server_->append("</PARMS>");
  appendTableStart(false);
  int status = 0;
  if (request_ && request_->CurrentState() != DS_SQLRequest::Opened) status = request_->open();
  if (status != 0) {
    KSH_TRC_ERR("Unable to open request (%d) %s", status, table_ ? table_->TableName() : "");
  } else if (request_) {
    if (!(actions & QV_A_EVENTS)) status = fetchRows(actions, true);
    else buildEventsXML();
  }
  if (status != 0) {
    if (server_->getBuffer()) server_->getBuffer()->clear();
    KSH_TRC_EXIT("WSQL_Request::WriteResponse", status);
    return status;
  }
  server_->append("\n</TABLE>\n</REQUEST>\n");
  WSQL_SendHeader cache{WSQL_HEADER_CACHE, "cache"};
  int sent = server_->writeXMLHeader(1, &cache);
  if (sent != 0) traceSend(sent, "the answer's head");
  sent = server_->writeClientBuffer();
  if (sent != 0) traceSend(sent, "the answer");
  KSH_TRC_EXIT("WSQL_Request::WriteResponse", status);
  return status;
}

// ---- events and hub-cache rows ----

namespace {

// Index of the output column whose name (after its first ".") is name; -1 when none.
int findColumn(const sqlda *out, const char *name) {
  if (!out) return -1;
  for (int i = 0; i < out->sqld; ++i) {
    const sqlvar &v = out->sqlvar[i];
    int len = v.namelen < 0 ? 0 : (v.namelen > 30 ? 30 : v.namelen);
    const char *n = v.name;
    const char *dot = static_cast<const char *>(memchr(n, '.', len));
    if (dot) {
      len -= static_cast<int>(dot + 1 - n);
      n = dot + 1;
    }
    if (static_cast<size_t>(len) == strlen(name) && memcmp(n, name, len) == 0) return i;
  }
  return -1;
}

// The value of column i, trailing blanks removed, bounded to cap characters (terminated).
size_t columnText(const sqlda *out, int i, char *buf, size_t cap) {
  buf[0] = '\0';
  if (i < 0 || !out || i >= out->sqld) return 0;
  const sqlvar &v = out->sqlvar[i];
  size_t n = v.sqllen < 0 ? 0 : static_cast<size_t>(v.sqllen);
  if (v.capacity >= 0 && n > static_cast<size_t>(v.capacity)) n = v.capacity;
  if (n > cap) n = cap;
  if (v.sqldata) memcpy(buf, v.sqldata, n);
  while (n > 0 && buf[n - 1] == ' ') --n;
  buf[n] = '\0';
  return n;
}

void appendAttr(WSQL_HttpServer *s, const char *name, const char *value) {
  s->append(name);
  s->append("='");
  s->appendText(value);
  s->append("'");
}

}  // namespace

int WSQL_Request::buildEventsXML() {
  int rows = 0;
  int cols[7] = {-1, -1, -1, -1, -1, -1, -1};
  static const char *const kNames[7] = {"SITNAME", "ORIGINNODE", "NODE", "ATOMIZE", "LCLTMSTMP", "GBLTMSTMP",
                                        "DELTASTAT"};
  while (request_->fetch() == 0) {
    const sqlda *out = request_->getOutputSQLDA();
    if (rows++ == 0) {
      server_->append("<DATA>\n");
      for (int k = 0; k < 7; ++k) cols[k] = findColumn(out, kNames[k]);
    }
    char delta[8], sit[48], origin[48], node[64], atom[144], lcl[32], gbl[32];
    columnText(out, cols[6], delta, sizeof delta - 1);
    if (delta[0] == 'N') continue;
    columnText(out, cols[0], sit, sizeof sit - 1);
    LinkedList *templates = hub_->getCachedTempsForSit(sit);
    if (!templates) continue;
    columnText(out, cols[1], origin, sizeof origin - 1);
    columnText(out, cols[2], node, sizeof node - 1);
    columnText(out, cols[3], atom, sizeof atom - 1);
    columnText(out, cols[4], lcl, sizeof lcl - 1);
    columnText(out, cols[5], gbl, sizeof gbl - 1);
    char status[2] = {delta[0], '\0'};
    bool started = false;
    LinkedListIter ti(templates);
    while (SitTemplate *t = static_cast<SitTemplate *>(ti.Next())) {
      if (!t->getMOList()) continue;
      LinkedListIter mi(t->getMOList());
      while (ManagedObj *mo = static_cast<ManagedObj *>(mi.Next())) {
        LinkedListIter si(mo->getMSList());
        while (Node *ms = static_cast<Node *>(si.Next())) {
          if (strcmp(ms->getName(), origin) != 0) continue;
          if (!started) {
            const char *const attrs[][2] = {{"name", sit},     {"atom", atom},     {"gbltime", gbl},
                                            {"lcltime", lcl},  {"origin", origin}, {"node", node},
                                            {"deltastat", status}};
            server_->append("<Situation");
            for (const auto &a : attrs) {
              server_->append(" ");
              appendAttr(server_, a[0], a[1]);
            }
            server_->append(">");
            started = true;
          }
          server_->append("<MO ");
          appendAttr(server_, "name", mo->getName());
          server_->append(" ");
          appendAttr(server_, "state", t->getState());
          server_->append(" />");
        }
      }
    }
    if (started) server_->append("</Situation>");
  }
  request_->close();
  if (rows > 0) server_->append("</DATA>");
  return 0;
}

LinkedList *WSQL_Request::GetResults(ResultsType type, char *buffer, int length) {
  if (!request_) return nullptr;
  if (request_->CurrentState() != DS_SQLRequest::Opened && request_->open() != 0) return nullptr;
  LinkedList *list = nullptr;
  int a = -1, b = -1;
  bool first = true;
  while (request_->fetch() == 0) {
    const sqlda *out = request_->getOutputSQLDA();
    if (first) {
      first = false;
      const char *na = type == SitTemplates ? "TEMPLATE" : (type == ManagedObjects ? "NAME" : "NODE");
      const char *nb = type == SitTemplates ? "STATE" : (type == ManagedObjects ? "NODE" : "NODETYPE");
      a = findColumn(out, na);
      b = findColumn(out, nb);
      if (a < 0 || b < 0) {
        KSH_TRC_ERR("%s", type == SitTemplates ? "Error: Can't find TEMPLATE or STATE"
                          : type == ManagedObjects ? "Error: Can't find NODE or NAME"
                                                   : "Error: Can't find NODE or NODETYPE");
        break;
      }
    }
    const sqlvar &va = out->sqlvar[a];
    const sqlvar &vb = out->sqlvar[b];
    int la = va.sqllen > va.capacity ? va.capacity : (va.sqllen < 0 ? 0 : va.sqllen);
    int lb = vb.sqllen > vb.capacity ? vb.capacity : (vb.sqllen < 0 ? 0 : vb.sqllen);
    void *obj = nullptr;
    if (type == SitTemplates) {
      if (la > WSQL_TEMPLATE_NAME_WIDTH) la = WSQL_TEMPLATE_NAME_WIDTH;
      obj = new (std::nothrow) SitTemplate(va.sqldata, la, vb.sqldata, lb);
    } else if (type == ManagedObjects) {
      if (lb > 0 && (vb.sqldata[0] == ' ' || vb.sqldata[0] == '\t')) continue;
      if (la > WSQL_MO_NAME_WIDTH) la = WSQL_MO_NAME_WIDTH;
      obj = new (std::nothrow) ManagedObj(va.sqldata, la, vb.sqldata, lb);
    } else {
      char kind = lb > 0 ? vb.sqldata[0] : ' ';
      if (kind == 'M' || kind == ' ') {
        char name[WSQL_NODE_NAME_WIDTH + 1];
        columnText(out, a, name, WSQL_NODE_NAME_WIDTH);
        bool dup = false;
        if (list) {
          LinkedListIter it(list);
          while (Node *n = static_cast<Node *>(it.Next()))
            if (strcmp(n->getName(), name) == 0) dup = true;
        }
        if (dup) {
          KSH_TRC(KSH_TRC_DETAIL, "Duplicate node name skipped \"%s\"", name);
          continue;
        }
        obj = new (std::nothrow) Node(name);
      } else {
        if (kind == 'V' && buffer && length > 0) columnText(out, a, buffer, static_cast<size_t>(length));
        break;
      }
    }
    if (!obj) break;
    if (!list) list = new (std::nothrow) LinkedList();
    if (!list || list->AppendEntry(obj) != 0) {
      if (type == SitTemplates) delete static_cast<SitTemplate *>(obj);
      else if (type == ManagedObjects) delete static_cast<ManagedObj *>(obj);
      else delete static_cast<Node *>(obj);
      break;
    }
  }
  request_->close();
  return list;
}
