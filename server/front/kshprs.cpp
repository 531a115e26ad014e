// The two front doors of every request that is not a plain file. The GET side looks the query
// item "action" up in the action table and runs its handler: a query or update of a hub table
// described by query items (WSQL_StartRequest), a logon check (WSQL_NEX_Login), or the addition
// and removal of hubs in the hubs file (WSQL_AddHub, WSQL_DeleteHub). The POST side reads the
// body and hands it to the SOAP front end, then sends the SOAP answer.
//
// Every handler answers the client itself through the writer and keeps nothing between
// requests: the parsed record lives on its stack and borrows the writer's decoded query items.
#include "server/front/kshprs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/kshrc.h"
#include "common/kshutil.h"
#include "platform/ksh_hubsql.h"
#include "platform/ksh_sys.h"
#include "platform/ksh_trace.h"
#include "server/hub/kshdsr.h"
#include "server/exec/kshdrv.h"
#include "server/exec/kshreq.h"
#include "server/front/kshaudit.h"
#include "server/request/kshrec.h"
#include "server/front/kshsoap.h"
#include "server/request/kshauth.h"
#include "server/request/kshhttp.h"
#include "server/request/kshpage.h"
#include "server/hub/kshhub.h"
#include "server/hub/kshhubl.h"

KSH_TRACE_UNIT("kshprs");

namespace {

typedef int (*ActionHandler)(WSQL_HttpServer *writer, WSQL_Hub *hub);

struct Action {
  const char *name;
  ActionHandler handler;
};

// Matched exactly (case-sensitive), in this order.
const Action actions[] = {
    {"start", WSQL_StartRequest}, {"login", WSQL_NEX_Login},      {"insert", WSQL_StartRequest},
    {"delete", WSQL_StartRequest}, {"update", WSQL_StartRequest}, {"events", WSQL_StartRequest},
    {"addhub", WSQL_AddHub},       {"delhub", WSQL_DeleteHub},    {nullptr, nullptr},
};

const char kBadActionPage[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing action in query string.</P></BODY></HTML>";
const char kLogonRefusedPage[] =
    "<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META><TITLE>Error</TITLE></HEAD><BODY><H1>"
    "Error 401</H1> <P>Invalid user ID or password.</P></BODY></HTML>";
const char kUnableToStart[] = "Unable to start request.";
const char kLogonRefused[] = "Invalid user ID or password.";

// The X-KSH-Error value of a fixed page: the recorded error, else the page's own reason.
std::string pageReason(WSQL_HttpServer *writer, const char *reason) {
  return writer->isRequestErrorSet() ? WSQL_ErrorHeaderValue(writer->getErrorMessage(), writer->getErrorDetail())
                                     : WSQL_ErrorHeaderValue(reason, nullptr);
}

// A failed send is the client's loss, not the request's: traced, and the request ends as it would.
// 6 is the writer's own answer replaced by an error page (the writer traced why), not a failure.
void traceSend(int rc, const char *what) {
  if (rc == 0) return;
  KSH_TRC(rc == KSH_FAILED ? KSH_TRC_DETAIL : KSH_TRC_ERROR, "Unable to send %s: rc=%d (%s)", what, rc,
          KSH_ResultText(rc));
}

// Sends a fixed HTML page with the given status and its reason in X-KSH-Error.
[[nodiscard]] int sendPage(WSQL_HttpServer *writer, int status, const char *page, const char *reason) {
  std::string value = pageReason(writer, reason);
  WSQL_SendHeader header{WSQL_HEADER_ERROR, value.c_str()};
  int rc = writer->writeHeaders(status, WSQL_MEDIA_HTML, -1, 0, 1, &header);
  if (rc != 0) return rc;
  writer->append(page);
  return writer->writeClientBuffer();
}

// The 401 page of a request without acceptable credentials, with the challenge that tells a
// browser to ask its user for them (HTTP Basic, in the hub's name).
[[nodiscard]] int sendUnauthorized(WSQL_HttpServer *writer, WSQL_Hub *hub) {
  char realm[64];
  char challenge[128];
  snprintf(challenge, sizeof challenge, "Basic realm=\"%s\", charset=\"UTF-8\"",
           WSQL_BasicRealm(hub ? hub->getNEXName() : "", realm, sizeof realm));
  WSQL_SendHeader header{WSQL_HEADER_AUTHENTICATE, challenge};
  if (writer->jsonAnswer()) return writer->writeJsonError(WSQL_HTTP_STATUS_UNAUTHORIZED, kLogonRefused, 401, 1, &header);
  std::string reason = pageReason(writer, kLogonRefused);
  WSQL_SendHeader headers[2] = {header, {WSQL_HEADER_ERROR, reason.c_str()}};
  int rc = writer->writeHeaders(WSQL_HTTP_STATUS_UNAUTHORIZED, WSQL_MEDIA_HTML, -1, 0, 2, headers);
  if (rc != 0) return rc;
  writer->append(kLogonRefusedPage);
  return writer->writeClientBuffer();
}

// The reason of a start that failed without recording one: the hub's refusal of the statement
// when it was that (an unknown column, a bad operator), else the status, as the SOAP side says it.
void recordStartFailure(WSQL_HttpServer *writer, int err) {
  const char *reason = nullptr;
  char message[96];
  if (HubSql_LastRefusal(&reason) == err && reason != nullptr && reason[0] != '\0') {
    snprintf(message, sizeof message, "The hub refused the statement (%d, %s).", err, HubSql_StatusText(err));
    writer->setRequestError(true, message, reason, err);
    return;
  }
  snprintf(message, sizeof message, "Unable to start request (%d)", err);
  writer->setRequestError(false, message, nullptr, err);
}

// "intv": leading blanks and a sign allowed, reading stops at the first other character.
int32_t readInterval(const char *text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool neg = false;
  if (*text == '+' || *text == '-') neg = *text++ == '-';
  int64_t v = 0;
  while (*text >= '0' && *text <= '9') {
    v = v * 10 + (*text++ - '0');
    if (v > INT32_MAX) v = INT32_MAX;
  }
  return static_cast<int32_t>(neg ? -v : v);
}

}  // namespace

int WSQL_ParseRequest(WSQL_HttpServer *writer, WSQL_Hub *hub) {
  KSH_TRC_ENTRY("WSQL_ParseRequest");
  writer->dump();
  writer->parseQueryString();
  const char *action = writer->getQueryValue("action");
  if (action) {
    for (const Action *a = actions; a->name; ++a) {
      if (strcmp(a->name, action) == 0) {
        int rc = a->handler(writer, hub);
        KSH_TRC_EXIT("WSQL_ParseRequest", rc);
        return rc;
      }
    }
  }
  KSH_TRC(KSH_TRC_DETAIL, "Invalid or missing action %s", action ? action : "(none)");
  traceSend(sendPage(writer, WSQL_HTTP_STATUS_BAD_REQUEST, kBadActionPage, "Invalid or missing action in query string."),
            "the bad-action page");
  KSH_TRC_EXIT("WSQL_ParseRequest", 0);
  return 0;
}

int WSQL_FillQueryRecord(WSQL_HttpServer *writer, WSQL_Request_t *rec) {
  WSQL_QueryItem *items = writer->getQueryItems();
  int n = writer->getNumQueryItems();
  const char *path = writer->getPathInfo() ? writer->getPathInfo() : "";
  int err = 0;
  // A bad item ends the parse with its reason recorded for the error page's X-KSH-Error.
  auto refuse = [&](const char *message, const char *detail) {
    writer->setRequestError(true, message, detail, 1);
    err = 1;
  };
  for (int i = 0; i < n && err == 0; ++i) {
    const char *name = items[i].name ? items[i].name : "";
    char *value = items[i].value ? items[i].value : const_cast<char *>("");
    if (WSQL_CaseCompare(name, "table") == 0) {
      rec->table = value;
    } else if (WSQL_CaseCompare(name, "type") == 0) {
      // accepted and ignored
    } else if (WSQL_CaseCompare(name, "results") == 0) {
      if (WSQL_CaseCompare(value, "parse") == 0) rec->parseResults = 1;
    } else if (WSQL_CaseCompare(name, "intv") == 0) {
      rec->interval = readInterval(value);
    } else if (WSQL_CaseCompare(name, "targets") == 0) {
      if (WSQL_RecAddParma(rec, "NODELIST", value) != KSH_OK) {
        KSH_TRC_ERR("Request %s has too many parma settings.", path);
        refuse("Too many parma settings.", name);
      }
    } else if (WSQL_CaseCompare(name, "parma") == 0) {
      char *semi = strchr(value, ';');
      if (rec->parmaCount >= WSQL_REC_MAXPARMA) {
        KSH_TRC_ERR("Request %s has too many parma settings.", path);
        refuse("Too many parma settings.", name);
      } else if (!semi) {
        KSH_TRC_ERR("Request %s has incorrectly formatted parma.", path);
        refuse("Incorrectly formatted parma: NAME;VALUE expected.", nullptr);
      } else {
        *semi = '\0';
        (void)WSQL_RecAddParma(rec, value, semi + 1);
      }
    } else if (WSQL_NCaseCompare(name, "filter", 6) == 0 || WSQL_NCaseCompare(name, "afilter", 7) == 0) {
      if (rec->filterCount >= WSQL_REC_MAXFILTERS) {
        KSH_TRC_ERR("Malformed filter: %s", value);
        refuse("Too many filters.", name);
        continue;
      }
      char *first = strchr(value, ';');
      char *second = first ? strchr(first + 1, ';') : nullptr;
      if (!first || !second) {
        if (first) *first = '\0';
        KSH_TRC_ERR("Malformed filter: %s", value);
        // The column only: the value of a filter is the client's data.
        refuse("Malformed filter: COLUMN;OPERATOR;VALUE expected.", value);
        continue;
      }
      *first = '\0';
      *second = '\0';
      (void)WSQL_RecAddFilter(rec, value, first + 1, second + 1, name[0] == 'a' || name[0] == 'A');
    } else if (WSQL_CaseCompare(name, "name") == 0) {
      if (WSQL_RecAddParma(rec, "SITNAME", value) != KSH_OK) refuse("Too many parma settings.", name);
    } else if (WSQL_CaseCompare(name, "xsl") == 0) {
      if (writer->addXSLReference(value) != 0) KSH_TRC_ERR("Unable to add the style sheet reference %s", value);
    } else if (WSQL_CaseCompare(name, "history") == 0) {
      if (value[0] == 'Y' || value[0] == 'y') rec->history = 1;
    } else if (WSQL_CaseCompare(name, "column") == 0) {
      (void)WSQL_RecAddColumn(rec, value);  // further columns are ignored
    } else if (WSQL_CaseCompare(name, "sql") == 0) {
      rec->sql = value;
    } else if (WSQL_CaseCompare(name, "thrunode") == 0) {
      rec->thrunode = value;
    } else if (WSQL_CaseCompare(name, "userid") == 0 || WSQL_CaseCompare(name, "password") == 0) {
      // Credentials as the SOAP elements carry them; longer ones are refused, never cut.
      bool user = WSQL_CaseCompare(name, "userid") == 0;
      if (strlen(value) > WSQL_REC_IDLEN) {
        if (user) KSH_TRC_ERR("Request %s Userid '%.64s' Length exceeds %d.", path, value, WSQL_REC_IDLEN);
        else KSH_TRC_ERR("Request %s Password Length exceeds %d.", path, WSQL_REC_IDLEN);
        refuse(user ? "The user id is longer than 16 characters." : "The password is longer than 16 characters.",
               nullptr);
      } else {
        WSQL_RecSetText(user ? rec->userid : rec->password, value);
        uint32_t bit = user ? QV_E_USERID : QV_E_PASSWORD;
        if (value[0]) rec->elements |= bit;
        else rec->elements &= ~bit;
      }
    }
  }
  if (err == 0 && !rec->table) {
    KSH_TRC_ERR("Must specify a table with request.");
    refuse("Must specify a table with request.", nullptr);
  }
  return err;
}

int WSQL_StartRequest(WSQL_HttpServer *writer, WSQL_Hub *hub) {
  KSH_TRC_ENTRY("WSQL_StartRequest");
  WSQL_Request_t rec;
  WSQL_ClearRequestRecord(&rec);
  WSQL_RecSetClientAddress(&rec, writer->getRequestClient());
  // A query's rows (and its errors) are answered as JSON when the client asks for it.
  const char *asked = writer->getQueryValue("action");
  if (asked != nullptr && strcmp(asked, "start") == 0 && WSQL_AcceptsJson(writer->getRequestHeader("Accept")))
    writer->setJsonAnswer(true);
  int err = WSQL_FillQueryRecord(writer, &rec);
  int ran = 0;  // the statement's status when it was run
  bool unauthorized = false;
  HubSql_ForgetRefusal();
  // The request runs with its own credentials (the items, else HTTP Basic): on a hub that
  // validates users on a private path logged on with them, never on the server's own logon.
  if (err == 0 && WSQL_RecTakeBasicAuth(&rec, writer->getRequestHeader("Authorization")) != KSH_OK) {
    KSH_TRC_ERR("Request %s: malformed HTTP Basic credentials refused", writer->getPathInfo() ? writer->getPathInfo() : "");
    err = KSH_FAILED;
    unauthorized = true;
  }
  if (err == 0 && hub->getValidate() == WSQL_VALIDATE_USERS && !(rec.elements & (QV_E_USERID | QV_E_PASSWORD))) {
    KSH_TRC_ERR("Must specify a Userid or Password for NEX validation.");
    err = KSH_FAILED;
    unauthorized = true;
  }
  if (err == 0) {
    WSQL_Drive drive{writer, hub, &rec, writer->getQueryValue("action"), WSQL_DRIVE_QUERY};
    err = WSQL_DriveRequest(&drive);
    unauthorized = drive.logonRefused;
    ran = drive.answered;
  }
  if (err != 0 && !unauthorized && !writer->isRequestErrorSet()) recordStartFailure(writer, err);
  // The answer leaves when this handler has returned, after the audit line.
  WSQL_AuditRequest(writer, hub, &rec, writer->getQueryValue("action"), err,
                    unauthorized ? "Invalid user ID or password."
                                 : ran != 0 ? "Unable to run the statement." : kUnableToStart);
  if (unauthorized) {
    traceSend(sendUnauthorized(writer, hub), "the 401 page");
  } else if (err != 0) {
    traceSend(writer->returnError(WSQL_HTTP_STATUS_FORBIDDEN, kUnableToStart, err), "the error page");
  }
  KSH_TRC_EXIT("WSQL_StartRequest", err);
  return err;
}

int WSQL_ParsePostRequest(WSQL_HttpServer *writer, WSQL_Hub *hub) {
  KSH_TRC_ENTRY("WSQL_ParsePostRequest");
  writer->dump();
  char *body = nullptr;
  size_t length = 0;
  int rc = writer->readClient(&body, &length);
  KSH_TRC(KSH_TRC_STEP, "Read Client buf %p len %d status %d", static_cast<void *>(body), static_cast<int>(length), rc);
  if (rc != 0) {
    KSH_TRC_ERR("Unable to read client data. status %d.", rc);
    writer->setRequestError(false, "Unable to extract client data from posted request.", nullptr, 0);
  } else {
    WSQL_Request_t rec;
    WSQL_ClearRequestRecord(&rec);
    const char *action = nullptr;
    if (!body) {
      // An empty body still goes through the SOAP front end, which refuses it clearly.
      body = static_cast<char *>(calloc(1, 1));
    }
    if (body) rc = WSQL_StartSoapRequest(writer, hub, body, &length, &rec, &action);
    else writer->setRequestMemoryError();
  }
  traceSend(writer->WriteSoapResponse(), "the SOAP answer");
  free(body);
  KSH_TRC_EXIT("WSQL_ParsePostRequest", rc);
  return rc;
}

int WSQL_CheckLogon(WSQL_Hub *hub, const char *userid, const char *password) {
  std::unique_ptr<DS_SQLRequest> probe(new (std::nothrow) DS_SQLRequest(hub, nullptr));
  if (!probe) return KSH_NOMEM;
  memset(probe->loginId(), 0, 48);
  // A user id or password longer than a logon field is refused, never cut into another one.
  if (probe->setLogon(userid, password, nullptr) != 0) {
    KSH_TRC_ERR("Logon refused: user id or password longer than %d characters", DS_SQLRequest::LOGON_FIELD);
    return HUBSQL_LOGON_REFUSED;
  }
  return probe->login(0);
}

int WSQL_NEX_Login(WSQL_HttpServer *writer, WSQL_Hub *hub) {
  KSH_TRC_ENTRY("WSQL_NEX_Login");
  WSQL_QueryItem *items = writer->getQueryItems();
  int n = writer->getNumQueryItems();
  const char *userid = nullptr;
  const char *password = nullptr;
  bool unexpected = false;
  for (int i = 0; i < n && !unexpected; ++i) {
    const char *name = items[i].name ? items[i].name : "";
    if (WSQL_CaseCompare(name, "action") == 0) continue;
    if (WSQL_CaseCompare(name, "userid") == 0) userid = items[i].value;
    else if (WSQL_CaseCompare(name, "password") == 0) password = items[i].value;
    else unexpected = true;
  }
  if (unexpected || !userid || !password) {
    KSH_TRC(KSH_TRC_DETAIL, "Login request incomplete or unexpected items");
    KSH_TRC_EXIT("WSQL_NEX_Login", 1);
    return 1;
  }
  int rc = WSQL_CheckLogon(hub, userid, password);
  if (rc == 0) {
    (void)WSQL_ServeRequestedPage(writer, hub);
  } else {
    KSH_TRC_ERR("Logon for %.16s to hub %s refused, status %d", userid, hub->getNEXName(), rc);
    traceSend(sendPage(writer, WSQL_HTTP_STATUS_UNAUTHORIZED, kLogonRefusedPage, kLogonRefused), "the logon-refused page");
  }
  KSH_TRC_EXIT("WSQL_NEX_Login", rc);
  return rc;
}

// The hubs file changes only for a caller who logs on to the serving hub with the query items
// "userid" and "password" and has update access to it; on a hub that does not validate users,
// only for a loopback client.
bool WSQL_MayChangeHubs(WSQL_HttpServer *writer, WSQL_Hub *hub) {
  WSQL_QueryItem *items = writer->getQueryItems();
  int n = writer->getNumQueryItems();
  const char *userid = nullptr;
  const char *password = nullptr;
  for (int i = 0; i < n; ++i) {
    const char *name = items[i].name ? items[i].name : "";
    if (WSQL_CaseCompare(name, "userid") == 0) userid = items[i].value;
    else if (WSQL_CaseCompare(name, "password") == 0) password = items[i].value;
  }
  if (!userid || !password || !userid[0]) {
    KSH_TRC_ERR("Hub administration refused: no user id and password given");
    return false;
  }
  int rc = WSQL_CheckLogon(hub, userid, password);
  if (rc != 0) {
    KSH_TRC_ERR("Hub administration refused: logon for %.16s failed, status %d", userid, rc);
    return false;
  }
  if (hub->verifyUser(userid) != WSQL_ACCESS_UPDATE) {
    KSH_TRC_ERR("Hub administration refused: %.16s has no update access to hub %s", userid, hub->getNEXName());
    return false;
  }
  // A hub that does not validate users accepts any user id and password, so there the logon
  // proves nothing: only a client on this machine may change the hubs.
  const char *client = writer->getRequestClient();
  if (hub->getValidate() != WSQL_VALIDATE_USERS && !KSH_IsLoopbackAddress(client)) {
    KSH_TRC_ERR("Hub administration refused: hub %s does not validate users and client %s is not local",
                hub->getNEXName(), client ? client : "(unknown)");
    return false;
  }
  return true;
}

namespace {

// The audit line of an addition or removal of hubs: the user of the query items, the hub
// named (addhub) or the list of hubs removed (delhub) as the target.
void auditHubChange(WSQL_HttpServer *writer, WSQL_Hub *hub, const char *action, const char *target, int code) {
  const char *user = nullptr;
  WSQL_QueryItem *items = writer->getQueryItems();
  for (int i = 0; i < writer->getNumQueryItems(); ++i)
    if (WSQL_CaseCompare(items[i].name ? items[i].name : "", "userid") == 0) user = items[i].value;
  WSQL_AuditEntry e{};
  e.client = writer->getRequestClient();
  e.user = user;
  e.hub = hub ? hub->getNEXName() : nullptr;
  e.action = action;
  e.target = target;
  e.code = code;
  e.message = code != 0 ? kUnableToStart : nullptr;
  WSQL_AuditWrite(e);
}

}  // namespace

int WSQL_AddHub(WSQL_HttpServer *writer, WSQL_Hub *hub) {
  KSH_TRC_ENTRY("WSQL_AddHub");
  WSQL_QueryItem *items = writer->getQueryItems();
  int n = writer->getNumQueryItems();
  const char *nexName = nullptr;
  const char *serviceName = nullptr;
  const char *alias = nullptr;
  const char *suffix = nullptr;
  for (int i = 0; i < n; ++i) {
    const char *name = items[i].name ? items[i].name : "";
    const char *value = items[i].value ? items[i].value : "";
    if (WSQL_CaseCompare(name, "nexname") == 0) nexName = value;
    else if (WSQL_CaseCompare(name, "servicename") == 0) serviceName = value;
    else if (WSQL_CaseCompare(name, "aliasname") == 0) alias = value;
    else if (WSQL_CaseCompare(name, "portno") == 0 && value[0]) suffix = value;
  }
  if (nexName && serviceName && alias && WSQL_MayChangeHubs(writer, hub)) {
    int rc = WSQL_GetHubList()->addHub(nexName, serviceName, alias, suffix);
    KSH_TRC(KSH_TRC_DETAIL, "Add hub %s service %s alias %s: rc=%d", nexName, serviceName, alias, rc);
    auditHubChange(writer, hub, "addhub", nexName, rc);
    // A refused or failed addition (its reason traced) gets the error page, never the file.
    if (rc == 0) {
      (void)WSQL_ServeRequestedPage(writer, hub);
      KSH_TRC_EXIT("WSQL_AddHub", 0);
      return 0;
    }
  } else {
    auditHubChange(writer, hub, "addhub", nexName, 1);
  }
  traceSend(writer->returnError(WSQL_HTTP_STATUS_FORBIDDEN, kUnableToStart, 1), "the error page");
  KSH_TRC_EXIT("WSQL_AddHub", 1);
  return 1;
}

int WSQL_DeleteHub(WSQL_HttpServer *writer, WSQL_Hub *hub) {
  KSH_TRC_ENTRY("WSQL_DeleteHub");
  WSQL_QueryItem *items = writer->getQueryItems();
  int n = writer->getNumQueryItems();
  const char *list = nullptr;
  for (int i = 0; i < n; ++i) {
    if (WSQL_CaseCompare(items[i].name ? items[i].name : "", "DelHubList") == 0) {
      list = items[i].value ? items[i].value : "";
      break;
    }
  }
  int number = 0;
  if (list && sscanf(list, "#%d", &number) == 1 && WSQL_MayChangeHubs(writer, hub)) {
    int rc = WSQL_GetHubList()->removeHubs(list);
    KSH_TRC(KSH_TRC_DETAIL, "Remove hubs %s: rc=%d", list, rc);
    auditHubChange(writer, hub, "delhub", list, rc);
    (void)WSQL_ServeRequestedPage(writer, hub);
    KSH_TRC_EXIT("WSQL_DeleteHub", 0);
    return 0;
  }
  auditHubChange(writer, hub, "delhub", list, 1);
  traceSend(writer->returnError(WSQL_HTTP_STATUS_FORBIDDEN, kUnableToStart, 1), "the error page");
  KSH_TRC_EXIT("WSQL_DeleteHub", 1);
  return 1;
}
