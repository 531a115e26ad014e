// The start unit inside the server: what server/core shares beside the exported C face
// (kshstrt.h, which this header includes).
#pragma once

#include "server/core/kshstrt.h"

// The bodies of the two entry points, also used directly when no parameter is given. anchor
// may be null (startServerThread). Return 0.
int startServer(WSQL_Anchor *anchor);
int stopServer(WSQL_Anchor *anchor);

// The file directory of the server (setting KSH_DIRECTORY, default "HTML"), read at start.
extern const char *WSQL_FileDirectory;

// Tells the host that the listener is open (address, real port). The HTTP layer calls it when
// the first hub service is published; later calls in the same run do nothing.
void WSQL_NotifyListening(const char *address, int port);
// Tells the host about the TLS listener beside the plain one (KSH_HTTPS_PORT), right after
// WSQL_NotifyListening; later calls in the same run do nothing.
void WSQL_NotifyListeningTls(const char *address, int port);
// Tells the host that the server cannot serve (one-line message, also traced at error class).
void WSQL_NotifyStartFailure(const char *message);

// Bounded wait of kshstop, in milliseconds (KSH_STOP_WAIT seconds; default 120 s).
long WSQL_StopWaitMillis();
