// The QV_Get set-up: before a query runs, it gets its default target (every managed system) and
// every column and filter name the client used is checked against the attribute catalog, so that
// a misspelt name is refused with a precise message instead of reaching the hub.
#pragma once

class WSQL_HttpServer;
struct WSQL_Request_t;

// Completes and checks a parsed QV_Get record. Attribute names of columns and filters are
// rewritten in place into their clean form (WSQL_ConvertAttr) once they are found. Returns 0 when
// the request may run; 400 after a refused name; 7 when the default target found no room. Every
// non-zero result has recorded its error on server.
[[nodiscard]] int WSQL_SetupGetMethod(WSQL_HttpServer *server, WSQL_Request_t *record);
