// The two front doors of every request that is not a plain file: the GET front end for query
// strings whose "action" names an action, and the POST front end for XML and SOAP bodies. Each
// answers the client itself through the response writer and returns its result to dispatch.
#pragma once

class WSQL_HttpServer;
class WSQL_Hub;

// The GET front end: the action handler's result, or 0 after answering an unknown or missing action.
int WSQL_ParseRequest(WSQL_HttpServer *writer, WSQL_Hub *hub);
// The POST front end: the body read's result when that failed, otherwise the SOAP front end's.
int WSQL_ParsePostRequest(WSQL_HttpServer *writer, WSQL_Hub *hub);

struct WSQL_Request_t;

// The action handlers; each answers the client itself.
// "start", "insert", "delete", "update", "events": 0, or the error result also shown to the
// client on the "Unable to start request." page (1 for bad query items). The request logs on with
// its own credentials (the "userid" and "password" items, else HTTP Basic); on a hub that validates
// users, a request without them, with a malformed Basic header or with credentials the hub refuses
// gets the 401 page with a Basic challenge instead (result 6 or the logon status).
int WSQL_StartRequest(WSQL_HttpServer *writer, WSQL_Hub *hub);
// "login": 0 when the hub accepted the user id and password (the requested file is served), the
// logon status after the 401 page, or 1 (nothing written) for missing or unexpected items.
int WSQL_NEX_Login(WSQL_HttpServer *writer, WSQL_Hub *hub);
// "addhub", "delhub": 0 after serving the requested file, 1 after the error page. The hubs file
// changes only for a caller who logs on to the serving hub ("userid", "password") and has update
// access to it, and, on a hub that does not validate users, only for a loopback client. An
// addition that WSQL_Add_New_Hub refuses (alias or service name already published, hub limit
// reached) or that fails gets the error page too.
int WSQL_AddHub(WSQL_HttpServer *writer, WSQL_Hub *hub);
int WSQL_DeleteHub(WSQL_HttpServer *writer, WSQL_Hub *hub);

// Fills a zeroed record from the writer's parsed query items (filter and parma values are cut
// at their semicolons in place; "userid" and "password" are copied into the record's fields). 0,
// or 1 after the error trace for a bad item, too many settings or filters, a user id or password
// longer than 16 characters, or no table; the reason is then recorded on the writer as a client
// error (never a password or a filter's value).
int WSQL_FillQueryRecord(WSQL_HttpServer *writer, WSQL_Request_t *record);
// Logs on to the hub with the user id and password on a private path and lets it go again:
// 0 when accepted, else the logon status (1005 for a value longer than a logon field).
int WSQL_CheckLogon(WSQL_Hub *hub, const char *userid, const char *password);
