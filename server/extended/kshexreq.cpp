// Execute requests: a stored request file run through the front end.
#include "server/extended/kshexreq.h"

#include <cstdlib>
#include <memory>

#include "platform/ksh_trace.h"
#include "common/kshrc.h"
#include "common/kshxml.h"
#include "server/front/kshsoap.h"
#include "server/request/kshhttp.h"

// Runs the text of a stored request file through the SOAP front end on the current exchange. As a
// request of its own it passes through processRequest, where parseXML checks the element and
// retrieveData runs the file; for an execute sub-request, WSQL_MetaRequest::retrieveData calls
// executeRequest directly. The answer goes to the same writer.
KSH_TRACE_UNIT("kshexreq");

WSQL_ExecuteRequest::WSQL_ExecuteRequest(WSQL_Hub *hub, WSQL_HttpServer *server, KSH_XML *document,
                                         WSQL_Request_t *record)
    : WSQL_MetaRequest(hub, server, document, record) {}

WSQL_ExecuteRequest::~WSQL_ExecuteRequest() = default;

int WSQL_ExecuteRequest::parseXML() {
  // Tests presence alone: an empty element passes here and is refused by executeRequest, because
  // elementText turns it into null.
  if (!ownElement("filename")) {
    server_->setRequestError(true, "Execute filename tag missing.", nullptr, KSH_NOTFOUND);
    return KSH_NOTFOUND;
  }
  return 0;
}

int WSQL_ExecuteRequest::retrieveData() { return executeRequest(elementText("filename")); }

int WSQL_ExecuteRequest::executeRequest(const char *fileName) {
  KSH_TRC_ENTRY("WSQL_ExecuteRequest::executeRequest");
  if (!fileName || !*fileName) {
    server_->setRequestError(true, "Execute filename missing.", nullptr, KSH_NOTFOUND);
    return KSH_NOTFOUND;
  }
  char *text = nullptr;
  uint32_t length = 0;
  if (readFile(fileName, &text, &length) != 0 || !text) {
    server_->setRequestError(true, "Unable to open or read execute file.", fileName, KSH_NOTFOUND);
    KSH_TRC_EXIT("WSQL_ExecuteRequest::executeRequest", KSH_NOTFOUND);
    return KSH_NOTFOUND;
  }
  // readFile hands over a malloc buffer; it must stay alive until the front end returns.
  std::unique_ptr<char, decltype(&std::free)> hold(text, &std::free);
  // The stored request is a request of its own: a fresh record, as for a posted body.
  std::unique_ptr<WSQL_Request_t> record(new (std::nothrow) WSQL_Request_t());
  if (!record) {
    server_->setRequestMemoryError();
    return KSH_NOMEM;
  }
  const char *action = nullptr;
  size_t size = length;
  int rc = WSQL_StartSoapRequest(server_, getHub(), text, &size, record.get(), &action);
  KSH_TRC_EXIT("WSQL_ExecuteRequest::executeRequest", rc);
  return rc;
}
