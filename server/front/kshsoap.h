// The SOAP front end: a posted XML or SOAP document names one QV method and its elements.
// WSQL_StartSoapRequest parses the body into a request record, picks and checks the hub, runs the
// method's checks and set-up, and then runs the request (a meta request, or a WSQL_Request that
// may be persisted and resumed later by its handle). Every client-visible failure is recorded on
// the response writer (the first error is kept); the caller sends the SOAP answer or fault.
#pragma once

#include <cstddef>

class WSQL_HttpServer;
class WSQL_Hub;
class KSH_XML;
struct WSQL_Request_t;

// Runs one posted document. server: the exchange's writer; hub: the hub of the service thread;
// body/length: the posted text (NUL-terminated, *length bytes); record: a zero-filled record that
// borrows texts of the parsed document only for this call; action: the address of a text pointer
// that starts null and receives the method's action. Returns 0, the hub logon's status, or the
// failing step's result. Records its errors on server; never sends anything itself.
[[nodiscard]] int WSQL_StartSoapRequest(WSQL_HttpServer *server, WSQL_Hub *hub, char *body, size_t *length,
                                        WSQL_Request_t *record, const char **action);

// Parses body (when not null) into document and fills record and action from it. With a null body
// the document is already built (an embedded request of a meta request) and is read from its top.
// Returns 0; 1 for a refused message or element (limits of the record end the request silently:
// only the XML errors and a bad date/time variable of a filter record an error); the date/time
// check's result; 8 after an abnormal end (recorded as a server error).
[[nodiscard]] int WSQL_ParseSoapRequest(WSQL_HttpServer *server, WSQL_Hub *hub, char *body, size_t length,
                                        WSQL_Request_t *record, const char **action, KSH_XML *document);
