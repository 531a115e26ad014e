// The driver (see kshdrv.h): the stages of a request through exec, in order, for both doors.
#include "server/exec/kshdrv.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "platform/ksh_trace.h"
#include "common/kshrc.h"
#include "server/exec/kshreq.h"
#include "server/request/kshhttp.h"
#include "server/request/kshrec.h"

KSH_TRACE_UNIT("kshdrv");

namespace {

// A handle is the decimal number of a persisted request; anything else names none.
bool parseHandle(const char *text, unsigned *out) {
  if (!text || !*text) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > UINT_MAX || text[0] == '-' || text[0] == '+') return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// Stage 1 of the SOAP door: the persisted request the record's handle names. It answers only
// the user that made it, with the same password: its statement runs with that user's credentials.
WSQL_Request *resumed(const WSQL_Drive &d) {
  unsigned handle = 0;
  if (!d.record->handle || !parseHandle(d.record->handle, &handle)) return nullptr;
  return WSQL_Request::locateRequest(handle, d.server, WSQL_RecText(d.record->userid).c_str(),
                                     WSQL_RecText(d.record->password).c_str());
}

// Stage 2 of a resumed request: it reads this exchange's record; it is still persisted, and its
// answer says so with its handle. A status set-up takes the new input values.
int resume(WSQL_Request *req, const WSQL_Drive &d) {
  WSQL_Request_t *rec = d.record;
  if (req->isPersisted()) rec->elements |= QV_E_PERSIST;
  req->setRecord(rec);
  if (!(req->getType() & QV_T_STATUSSETUP)) return KSH_OK;
  if (rec->valueCount < 1 && rec->filterCount < 1) {
    d.server->setRequestError(true, "Invalid or missing updates to resume request.", nullptr, 0);
    return KSH_OK;
  }
  return req->buildInput(rec);
}

}  // namespace

int WSQL_DriveRequest(WSQL_Drive *drive) {
  KSH_TRC_SCOPE("WSQL_DriveRequest");
  const WSQL_Drive &d = *drive;
  const bool soap = d.door == WSQL_DRIVE_SOAP;
  const uint32_t actions = WSQL_ParseAction(d.action).anyCase;  // the action word, read once

  // 1. request
  WSQL_Request *req = soap ? resumed(d) : nullptr;
  const bool resuming = req != nullptr;
  if (!req) {
    req = new (std::nothrow) WSQL_Request(d.hub, d.server);
    if (!req) {
      if (soap) d.server->setRequestMemoryError();
      return flow.ret(KSH_NOMEM);
    }
  }

  // 2. SQL, 3. start
  int rc = resuming ? resume(req, d) : req->initRequest(d.record, actions);
  if (rc == 0 && !resuming) rc = req->Start();

  // 4. rows: the one place where the doors answer differently
  if (rc == 0) {
    if (soap) {
      rc = req->fetch(actions, true);
      if (rc == 0) rc = req->Process(d.action);
    } else {
      // A request whose rows cannot be read whole gets the error page, as one that cannot start.
      rc = drive->answered = req->writeResponse(actions);
    }
  }
  if (rc != 0) drive->logonRefused = req->logonRefused();

  // 5. finish
  if (resuming) req->deactiveRequest();
  if (req->isPersisted() && rc == 0) {
    req->deactiveRequest();
  } else {
    (void)req->Done(soap ? rc : 0);  // the query door has already answered or answers with its page
    delete req;
  }
  return flow.ret(rc);
}
