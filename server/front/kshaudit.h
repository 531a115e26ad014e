// The audit trail: one JSON line for every request that changes something (the status,
// activation, operator-message and threshold methods, the meta methods, the insert, update and
// delete actions, raw statements that write, and the addition and removal of hubs), refused ones
// included. A line holds the time (UTC), the client's address, the user id, the hub, the method
// and the action, the table, the target, the situation, the result code and the message; never a
// password or a statement's text. The front doors write it after the request ran and before its
// answer leaves (the HTTP service sends an answer once the handler has returned).
//
// Setting KSH_AUDIT_LOG: a file (relative to the home), "-" for standard output, empty for none;
// default audit.log. The file is opened again on SIGHUP (KSH_ReopenLogFiles).
#pragma once

class WSQL_HttpServer;
class WSQL_Hub;
struct WSQL_Request_t;

// One line of the audit trail. Every text may be null (written as null); none is kept.
struct WSQL_AuditEntry {
  const char *client;  // the client's address
  const char *user;
  const char *hub;     // the hub's NEX name
  const char *method;  // the SOAP method, null for a query string
  const char *action;
  const char *table;
  const char *target;
  const char *situation;
  int code;             // 0 for success
  const char *message;  // what went wrong, null for success
};

// Opens the trail as KSH_AUDIT_LOG says (the working folder is the home). 0, or 6 when the file
// cannot be opened (reported once; requests are served, their lines are lost until a reopen).
// Called at server start.
int WSQL_AuditOpen();
// Closes the trail (server stop).
void WSQL_AuditClose();

// Writes entry as one line (one write, under the trail's lock). Nothing when the trail is off.
void WSQL_AuditWrite(const WSQL_AuditEntry &entry);

// The line of a request made of rec and action on hub, when it is a change
// (WSQL_Request::recordChangesHub); nothing otherwise. result is the request's result; the
// writer's recorded error supplies the message (and the code when result is 0), message
// stands in when the writer has none. rec's texts must still be valid.
void WSQL_AuditRequest(WSQL_HttpServer *writer, const WSQL_Hub *hub, const WSQL_Request_t *rec, const char *action,
                       int result, const char *message);
