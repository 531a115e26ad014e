// Request dispatch (see kshdisp.h): the route of a request, the inline-or-pooled decision that
// follows from it, and the call of the door, on the thread the HTTP service chose.
#include "server/http/kshdisp.h"

#include <cstring>

#include "platform/ksh_http.h"
#include "platform/ksh_metrics.h"
#include "platform/ksh_trace.h"
#include "server/front/kshprs.h"
#include "server/http/kshdhtp.h"
#include "server/http/kshfile.h"
#include "server/hub/kshhub.h"

KSH_TRACE_UNIT("kshdisp");

WSQL_DoorChoice WSQL_ChooseDoor(const char *method, const char *query) {
  if (method != nullptr && std::strcmp(method, "POST") == 0) return {WSQL_DOOR_SOAP, false};
  if (query != nullptr && std::strncmp(query, "action", 6) == 0) return {WSQL_DOOR_QUERY, false};
  return {WSQL_DOOR_FILE, method != nullptr};
}

int WSQL_DispatchRequest(KSH_HttpRequest *request, void *context) {
  WSQL_Hub *hub = static_cast<WSQL_Hub *>(context);
  KSH_TRC(KSH_TRC_DETAIL, "Processing request for %s", hub ? hub->getAliasName() : "");
  WSQL_KDHServer server(request);
  server.dump();
  int rc;
  int kind;
  switch (WSQL_ChooseDoor(server.getRequestMethod(), server.getQueryString()).door) {
    case WSQL_DOOR_SOAP:
      kind = KSH_KIND_SOAP;
      rc = WSQL_ParsePostRequest(&server, hub);
      break;
    case WSQL_DOOR_QUERY:
      kind = KSH_KIND_ACTION;
      rc = WSQL_ParseRequest(&server, hub);
      break;
    default:
      kind = KSH_KIND_FILE;
      rc = WSQL_FileServer::serveFile(&server, hub);
      break;
  }
  // For the counters: a fault recorded on the writer decides the outcome, else the HTTP status.
  int fault = !server.isRequestErrorSet() ? KSH_FAULT_NONE : server.isClientError() ? KSH_FAULT_CLIENT : KSH_FAULT_SERVER;
  KSH_HttpRequestLabel(request, kind, fault);
  return rc;
}

bool WSQL_AnswerInline(KSH_HttpRequest *request) {
  return WSQL_ChooseDoor(KSH_HttpRequestItem(request, KSH_HTTP_ITEM_METHOD),
                           KSH_HttpRequestItem(request, KSH_HTTP_ITEM_QUERY))
      .answerInline;
}
