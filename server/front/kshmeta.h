// Meta requests as the SOAP front end sees them: a request made of requests (QV_EMail, QV_Export,
// QV_Redirect, QV_Execute) is handed whole to the extended request layer, which sits above the
// front ends and runs each of its parts through them again. Declared here so that the front end
// does not include that layer; defined in server/extended/kshmtrq.cpp.
#pragma once

class KSH_XML;
class WSQL_HttpServer;
class WSQL_Hub;
struct WSQL_Request_t;

// Runs the meta method of record over document. Returns the meta request's result; 7 with the
// memory error recorded when the request cannot be made.
[[nodiscard]] int WSQL_RunMetaRequest(WSQL_HttpServer *server, WSQL_Hub *hub, KSH_XML *document, WSQL_Request_t *record);
