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
