// Placeholder front doors until the query-string and POST front ends land: both answer with a
// clear error so that a client is never left without an answer.
#include "server/front/kshprs.h"

#include <cstdlib>

#include "server/http/kshhttp.h"

int WSQL_ParseRequest(WSQL_HttpServer *writer, WSQL_Hub *) {
  return writer->returnError(WSQL_HTTP_STATUS_NOT_IMPLEMENTED, "Query-string actions are not available yet.", 6);
}

int WSQL_ParsePostRequest(WSQL_HttpServer *writer, WSQL_Hub *) {
  char *body = nullptr;
  size_t length = 0;
  int rc = writer->readClient(&body, &length);
  free(body);
  if (rc != 0) return rc;
  writer->setRequestError(false, "XML and SOAP requests are not available yet.", nullptr, 6);
  return writer->WriteSoapResponse();
}
