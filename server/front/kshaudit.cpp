// The audit trail (see kshaudit.h): the JSON line of a change, written through the shared log
// file layer.
#include "server/front/kshaudit.h"

#include <cstring>
#include <ctime>
#include <string>

#include "common/kshrc.h"
#include "common/kshutil.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_logfile.h"
#include "platform/ksh_sys.h"
#include "platform/ksh_trace.h"
#include "server/exec/kshreq.h"
#include "server/request/kshrec.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"

// Turns a finished request into one line of JSON and appends it to the audit log.
// WSQL_AuditRequest decides whether the request counts as a change, gathers the texts from the
// writer, hub and record into a WSQL_AuditEntry, and passes it to WSQL_AuditWrite, which formats
// and writes it. gAudit is the one log file that they share, opened and closed by WSQL_AuditOpen
// and WSQL_AuditClose.
KSH_TRACE_UNIT("kshaudit");

namespace {


KSH_LogFile gAudit("audit trail");

// "2026-12-24T14:40:00.123Z"
std::string isoTimeNow() {
  int64_t ms = KSH_NowMillis();
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[48];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The milliseconds are the rest after whole seconds, padded to three digits: 1500 ms gives
  // second 1 and ".500Z".
  snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

// Writes its own leading comma, so the line must already hold a member; WSQL_AuditWrite puts the
// time first for that reason.
void field(std::string *line, const char *name, const char *value) {
  line->append(",\"").append(name).append("\":");
  WSQL_AppendJsonString(line, value);
}

// The method element's name of rec: the first method bit it has, QV_Action only when no other.
const char *methodName(const WSQL_Request_t *rec) {
  // A record that is neither a SOAP method nor has a given method bit yields null, which the line
  // shows as a null method.
  if (!(rec->requestType & QV_T_SOAPMETHOD) && !(rec->methods & QV_MASK_GIVEN)) return nullptr;
  const char *action = nullptr;
  for (const QVMethod *m = QVMethods; m->name; ++m) {
    if (!(rec->methods & m->bit)) continue;
    // QV_Action is only remembered, so a more specific method later in the table still wins.
    if (m->bit != QV_M_ACTION) return m->name;
    action = m->name;
  }
  return action;
}

const char *parmaValue(const WSQL_Request_t *rec, const char *name) {
  for (int i = 0; i < rec->parmaCount && i < WSQL_REC_MAXPARMA; ++i)
    if (rec->parma[i].name && strcmp(rec->parma[i].name, name) == 0) return rec->parma[i].value;
  return nullptr;
}

}  // namespace

int WSQL_AuditOpen() {
  std::string path = KSH_SettingString("KSH_AUDIT_LOG");
  return gAudit.open(path.c_str());
}

void WSQL_AuditClose() { gAudit.close(); }

void WSQL_AuditWrite(const WSQL_AuditEntry &e) {
  if (!gAudit.enabled()) return;
  std::string line;
  line.reserve(320);
  line.append("{\"time\":\"").append(isoTimeNow()).append("\"");
  field(&line, "client", e.client);
  field(&line, "user", e.user);
  field(&line, "hub", e.hub);
  field(&line, "method", e.method);
  field(&line, "action", e.action);
  field(&line, "table", e.table);
  field(&line, "target", e.target);
  field(&line, "situation", e.situation);
  line.append(",\"code\":").append(std::to_string(e.code));
  field(&line, "message", e.message);
  line.append("}\n");
  if (gAudit.write(line.data(), line.size()) != 0)
    KSH_TRC(KSH_TRC_DETAIL, "Audit line of %s on hub %s not written", e.method ? e.method : e.action ? e.action : "",
            e.hub ? e.hub : "");
}

void WSQL_AuditRequest(WSQL_HttpServer *writer, const WSQL_Hub *hub, const WSQL_Request_t *rec, const char *action,
                       int result, const char *message) {
  if (!gAudit.enabled() || rec == nullptr || !WSQL_Request::recordChangesHub(rec, action)) return;
  const char *address = writer ? writer->getRequestClient() : nullptr;
  // client and user are named strings because the entry stores bare pointers, which must hold
  // until WSQL_AuditWrite returns.
  std::string client = address ? address : WSQL_RecText(rec->clientAddress);
  std::string user = WSQL_RecText(rec->userid);
  WSQL_AuditEntry e{};
  e.client = client.c_str();
  e.user = user.c_str();
  e.hub = hub ? hub->getNEXName() : nullptr;
  e.method = methodName(rec);
  e.action = action;
  e.table = rec->table;
  // The record's own field comes first; the parameter is used only when that field is null.
  e.target = rec->target ? rec->target : parmaValue(rec, "NODELIST");
  e.situation = rec->situation ? rec->situation : parmaValue(rec, "SITNAME");
  e.code = result;
  e.message = result != 0 ? message : nullptr;
  if (writer && writer->isRequestErrorSet()) {
    // An error recorded by the writer makes the line a failure even when result is 0: with result
    // 0 and error code 400 the line says 400, and with error code 0 it says KSH_FAILED. A non-zero
    // result keeps its own code.
    if (e.code == 0) e.code = writer->getErrorCode() != 0 ? writer->getErrorCode() : KSH_FAILED;
    e.message = writer->getErrorMessage();
  }
  WSQL_AuditWrite(e);
}
