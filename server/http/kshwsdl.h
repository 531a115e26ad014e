// The WSDL that points home: GET <service>?wsdl answers the service's WSDL file (kshsoap.wsdl
// in the file directory) with its soap:address set to the URL the request came in on, so that a
// client generated from it talks to this server, on whatever address and port it was reached.
// The file itself is served unchanged under its own name. Part of the file server's stage.
#pragma once

#include <string>

class WSQL_HttpServer;
class WSQL_Hub;

// Whether a query string asks for the WSDL: "wsdl", any letter case.
bool WSQL_WantsWsdl(const char *query);

// The service's URL for a request: "http://", the Host header, and the request path up to the
// end of the service's name (the path as received, when it does not hold the name). False when
// the Host header is missing or is not a host name, IPv4 address or bracketed IPv6 address with
// an optional port, at most 255 characters.
bool WSQL_ServiceAddress(const char *host, const char *path, const char *serviceName, std::string *address);

// Replaces the location of the first soap:address element in wsdl by address (escaped for an
// attribute). False when wsdl has none (wsdl unchanged).
bool WSQL_SetSoapAddress(std::string *wsdl, const std::string &address);

// Answers a ?wsdl request: the WSDL with this request's address (text/xml, not cached); the
// 400 page for a missing or bad Host header; the not-found page when the file cannot be read.
// Always 0.
int WSQL_ServeWsdl(WSQL_HttpServer *http, WSQL_Hub *hub);
