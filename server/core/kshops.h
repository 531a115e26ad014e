// The operations endpoints and logs of the server: GET /health and GET /metrics (outside every
// service path), the access log and the gauges of the registry.
//
// /health answers 200 with one line of JSON when every hub's service is published and its hub
// answers a trivial statement within a second, else 503 with the same shape naming what is
// wrong:
//   {"status":"ok","hubs":[{"alias":"soap","published":true,"hub":"ok"}]}
//   {"status":"unavailable","hubs":[{"alias":"soap","published":true,"hub":"lost connection: ..."}]}
// Each hub has at most one check under way: concurrent health requests wait for the same check,
// and a check still running after a second is reported as "no answer within 1 s" without
// starting another. /metrics answers the counters in the Prometheus text format.
#pragma once

#include <string>

// Registers the endpoints and gauges and opens the access log. Called at server start, before
// the listener starts. Returns 0.
int WSQL_OpsStart();
// Waits for the hub checks under way and closes the access log. Called when no request runs any
// more and before the hubs are destroyed.
void WSQL_OpsStop();

// The health answer's body (without its newline) and whether every hub is well. Runs the checks
// as the endpoint does.
std::string WSQL_HealthText(bool *healthy);
