// Hub service threads: one thread per hub publishes the hub's web service and serves it until
// the service is deleted; the dispatch (server/http/kshdisp.h) is called by the HTTP service
// once per request, with the hub as context.
#pragma once

class WSQL_Hub;

// Starts one service thread per hub of gHubList (thread id stored in the hub). Returns 0.
int WSQL_KDH_StartServers();
// The body of a hub thread: create, publish and serve the hub's HTTP service until deleted.
// Returns the HTTP service's result.
int WSQL_KDH_StartServer(WSQL_Hub *hub);
// Starts WSQL_KDH_StartServer(hub) on a new thread and stores the thread in the hub. 0 or the
// thread-creation result.
int WSQL_KDH_StartHubThread(WSQL_Hub *hub);
// The listener accepts no more connections (KSH_HttpStopAccepting); then waits up to millis
// milliseconds for the requests in flight to end. Returns how many did not.
int WSQL_KDH_StopAccepting(long millis);
// Deletes the HTTP service of every hub that has one; the last deletion's result (2 when none).
int WSQL_KDH_StopServer();
// The HTTP service's request-processing hook: every request is served by the per-request
// callback, so there is nothing to do here. Returns 0.
int process_request(void *arg);

#include <string>

// Why the HTTP listener could not start (for example "cannot listen on 127.0.0.1:8089: Address
// already in use"); empty when it started or was not tried. For the host's one-line message.
std::string WSQL_KDH_ListenError();

// True while the hub's service is published (from its publication until its listen call ends).
bool WSQL_KDH_IsPublished(const WSQL_Hub *hub);

// The service point name: from servicePoint (the KDH_SERVICEPOINT setting, may be null) when it
// fits in 253 characters together with the service id, else from the local system name; a
// trailing "_ms" cut; then "_" (when not empty) and the service id. At most 253 characters.
std::string WSQL_KDH_ServicePointName(const char *servicePoint, const char *systemName, const char *serviceId);
