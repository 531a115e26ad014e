// SOAP query client of the command-line tool: builds a request for the hub's web services server
// (a QV_Get of user, password, table and SQL unless the caller passes one), puts the user id in
// place of every "&QIBUSER", wraps it in the QV_Export body the server answers with the collected
// rows, and posts it to SCHEME HOST:PORT///nex/soap.
//
// Connection description: an array of six string slots: scheme prefix (with its separator, such
// as "http://"), port, host, user id, password (may be null), and a sixth slot handed to the
// transport by address (the transport leaves it unchanged).
//
// Conventions of this C face: the answer (*response) comes from the C allocator (free). Result:
// 0 success, 6 an incomplete connection description or a malformed endpoint, 7 no memory, and the
// transport's statuses: 20 server cannot be reached, 21 no answer within the time-out
// (KUI_SOAP_TIMEOUT seconds), 22 HTTP error status (the answer is still handed out), 23 other
// transport failure, 24 answer too large, 25 no TLS session (handshake or certificate check
// failed; see ksh_soapclient.h for KUI_SOAP_CAFILE and KUI_SOAP_INSECURE). Texts put into the request (user id, password, SQL) are
// escaped for XML. The request and body have no fixed size limit. The password is never traced.
// One thread.
#pragma once

#include "platform/ksh_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// sql: the SQL text of the default request; request: a complete request of the caller, or null
// for the default one. *response receives the answer (or null), *responseSet becomes 1.
KSH_EXPORT int issueSoapRequest(char **connection, const char *sql, const char *request, char **response,
                                int *responseSet);

#ifdef __cplusplus
}
#endif
