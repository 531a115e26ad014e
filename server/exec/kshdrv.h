// The driver: the one road of a request through exec, which both front doors call once they
// have parsed and checked the request record. It runs the stages in order, each a call on the
// request (WSQL_Request, kshreq.h):
//   1. request  a persisted request resumed by its handle (SOAP door only), else a new one
//   2. SQL      InitReq: the table, the route from the node cache (resolveRoute), the text
//               (buildSQL and its siblings) and the statements; a resumed request takes the new
//               input values instead
//   3. start    Start: logon, access check, statement creation, input values
//   4. rows     SOAP door: Fetch and Process; query-string door: WriteResponse
//   5. finish   a persisted request that ran well stays registered; any other is closed and
//               deleted
// Where the two doors differ, the driver says so in one visible branch.
#pragma once

class WSQL_HttpServer;
class WSQL_Hub;
struct WSQL_Request_t;

enum WSQL_DriveDoor : int {
  WSQL_DRIVE_SOAP = 1,   // the SOAP front end: answers through Fetch and Process, may resume
  WSQL_DRIVE_QUERY = 2,  // the query-string front end: answers with WriteResponse's document
};

struct WSQL_Drive {
  WSQL_HttpServer *server;
  WSQL_Hub *hub;
  WSQL_Request_t *record;  // borrowed for the call
  const char *action;      // the action word ("start", "insert", ...)
  WSQL_DriveDoor door;
  bool logonRefused = false;  // out: the request failed for want of acceptable credentials
  int answered = 0;  // out, query door: the statement's status WriteResponse answered with
};

// Runs the request through the stages above. 0, or the first failing stage's result (its
// client-visible error recorded on the writer where it was found; for the SOAP door a request
// that cannot be made records the memory error, for the query-string door its caller answers
// with its error page). Sets drive->logonRefused when Start failed for the credentials.
[[nodiscard]] int WSQL_DriveRequest(WSQL_Drive *drive);
