// The page a request's path names, for the front-end answers that end with one (a logon that
// was accepted, the hub administration). Declared here, below the front ends, and defined by
// the file server (server/http/kshfile.cpp), which answers from the file directory.
#pragma once

class WSQL_HttpServer;
class WSQL_Hub;

// Answers the request with the file its path names, an error page or the not-found page (what
// WSQL_FileServer::serveFile sends). Always 0: the answer has been sent or its failure traced.
int WSQL_ServeRequestedPage(WSQL_HttpServer *http, WSQL_Hub *hub);
