// Request dispatch: the HTTP service of every hub calls WSQL_DispatchRequest once per request,
// with the hub as context. A POST goes to the SOAP front door, a query string that starts with
// "action" to the query-string front door, anything else to the file server. Whether a request
// is quick (never waits for one of the service's places) follows from the same routing, in
// WSQL_ChooseDoor, so that the two never disagree.
#pragma once

struct KSH_HttpRequest;

enum WSQL_Door : int {
  WSQL_DOOR_SOAP = 1,   // a POST: the SOAP front end (WSQL_ParsePostRequest)
  WSQL_DOOR_QUERY = 2,  // a query string starting with "action" (WSQL_ParseRequest)
  WSQL_DOOR_FILE = 3,   // anything else: the file server
};

struct WSQL_DoorChoice {
  WSQL_Door door;
  // Quick: a file of a request whose method is known, answered without waiting for one of the
  // service's places for blocking callbacks. Files never wait on a hub; everything else may.
  bool answerInline;
};

// The route of a request with this method and query string (either may be null).
WSQL_DoorChoice WSQL_ChooseDoor(const char *method, const char *query);

// The HTTP service's handler: answers the request through its door. context is the WSQL_Hub.
// The door's result (the file server's is always 0).
int WSQL_DispatchRequest(KSH_HttpRequest *request, void *context);

// The HTTP service's inline test: WSQL_ChooseDoor's answerInline for the request.
bool WSQL_AnswerInline(KSH_HttpRequest *request);
