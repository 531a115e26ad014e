// Execute requests: QV_Execute names a file of the file directory that holds a request; the file's
// text is run exactly as if it had been posted, on the same exchange, so stored requests can be
// run by name. A stored file that executes itself, directly or through others, ends with the
// chain bound of meta requests (kshmtrq.h).
#pragma once

#include "server/extended/kshmtrq.h"

class WSQL_ExecuteRequest : public WSQL_MetaRequest {
 public:
  WSQL_ExecuteRequest(WSQL_Hub *hub, WSQL_HttpServer *server, KSH_XML *document, WSQL_Request_t *record);
  ~WSQL_ExecuteRequest() override;

  // Reads the file named fileName and runs its text through the SOAP front end with this
  // exchange's writer and hub. Returns the front end's result; 5 with the client error "Execute
  // filename missing." (empty name) or "Unable to open or read execute file." (name as detail:
  // missing, unreadable, or not a file of the file directory).
  [[nodiscard]] int executeRequest(const char *fileName);

 protected:
  // 5 with the client error "Execute filename tag missing." without a "filename" element.
  int parseXML() override;
  int retrieveData() override;
  int processResults() override { return 0; }
};
