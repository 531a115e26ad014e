// Redirect requests: QV_Redirect forwards SOAP envelopes, unchanged, to other SOAP endpoints and
// answers the body of each answer inside its own. Only endpoints that the setting
// KSH_REDIRECT_ALLOW allows are reached (comma-separated "host" or "host:port" entries, compared
// without regard to case with the endpoint's host and, when the entry has one, its port; http and
// https only; empty by default: nothing is forwarded). Forwarding uses the platform's forwarder
// with the time-outs KSH_REDIRECT_CONNECT_TIMEOUT (10 s) and KSH_REDIRECT_TIMEOUT (60 s), follows
// no redirect, caps the answer at 64 MiB, and sends the chain level in KSH_HOPS_HEADER.
#pragma once

#include "server/extended/kshmtrq.h"

class WSQL_RouteRequest : public WSQL_MetaRequest {
 public:
  WSQL_RouteRequest(WSQL_Hub *hub, WSQL_HttpServer *server, KSH_XML *document, WSQL_Request_t *record);
  ~WSQL_RouteRequest() override;

  // Forwards the envelope of one "request" element (attribute "endpoint") and appends the body of
  // the answer. 0, or 6 with the client error recorded: "No endpoint attribute specified for
  // QV_Redirect request.", "Unable to redirect SOAP request - SOAP-ENV:Envelope element
  // missing.", or "Unable to redirect SOAP request." with the endpoint as detail (an endpoint not
  // allowed, a failed exchange, or an answer with an HTTP error status).
  [[nodiscard]] int routeRequest(const KSH_DOMNode *request);
  // routeRequest for every "request" child of parent in order, up to the first that fails.
  int routeChildren(const KSH_DOMNode *parent);

 protected:
  int retrieveData() override;
  int processResults() override { return 0; }
};

// True when endpoint is an http or https URL whose host (and port) an entry of allow matches.
bool WSQL_RedirectAllowed(const char *endpoint, const char *allow);
