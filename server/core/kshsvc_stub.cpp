// Placeholder until the HTTP service lands: hubs get no service thread.
#include "server/core/kshsvc.h"

int WSQL_KDH_StartServers() { return 0; }
int WSQL_KDH_StartServer(WSQL_Hub *) { return 0; }
int WSQL_KDH_StartHubThread(WSQL_Hub *) { return 0; }
int WSQL_KDH_StopServer() { return 2; }
