// The server's counters and their Prometheus text exposition (format 0.0.4), served by GET
// /metrics. Each thread counts into a block of its own (made when it first counts, kept for the
// process), with a plain relaxed load and store: no lock, no locked instruction, no cache line
// that two counting threads share. A scrape adds the blocks up as they are (a sample may lag
// another by the requests that end meanwhile).
//
// Families (all prefixed ksh_, base units, counters ending in _total):
//   ksh_http_requests_total{kind,outcome,code}    requests answered (kind: soap, action, file,
//                                                 health, metrics, other; outcome: ok,
//                                                 client_fault, server_fault; code: the HTTP
//                                                 status, "other" for one outside the standard's)
//   ksh_http_request_duration_seconds{kind}       histogram from the end of the head to the last
//                                                 byte sent
//   ksh_http_sent_bytes_total{kind}               answer body bytes
//   ksh_http_open_connections                     connections open now
//   ksh_hub_sql_statements_total                  hub statements run
//   ksh_hub_sql_failures_total{class}             those that failed (class: connection, logon,
//                                                 busy, statement, other)
//   ksh_node_cache_refreshes_total                refreshes of a hub's node status
//   ksh_uptime_seconds, ksh_start_time_seconds    since the server started
//   plus the gauges registered by the layers above (KSH_MetricsSetGauge).
#pragma once

#include <cstdint>
#include <string>

enum KSH_MetricKind : int {
  KSH_KIND_OTHER = 0,  // answered by the HTTP layer itself (refused heads, no service)
  KSH_KIND_SOAP,
  KSH_KIND_ACTION,
  KSH_KIND_FILE,
  KSH_KIND_HEALTH,
  KSH_KIND_METRICS,
  KSH_KIND_COUNT,
};

// A fault the layer that answered recorded: none, the client's, the server's.
enum KSH_MetricFault : int { KSH_FAULT_NONE = 0, KSH_FAULT_CLIENT = 1, KSH_FAULT_SERVER = 2 };

// One answered request. outcome: the fault when one was recorded, else from status (4xx client
// fault, 5xx server fault, ok otherwise). A kind or status out of range counts as other / 500.
void KSH_MetricsRequest(int kind, int fault, int status, uint64_t bytes, int64_t micros);

// One hub statement run with its status (0: success; 514, no more rows, is a success too).
void KSH_MetricsHubStatement(int32_t status);

// One refresh of a hub's node status.
void KSH_MetricsNodeRefresh();

// A connection opened (+1) or closed (-1).
void KSH_MetricsConnection(int delta);

// A gauge read at every scrape: fn gives its value (it may take locks of its own; it is called
// with none of this unit's). name must follow the conventions (ksh_ prefix, base units) and stay
// valid; help likewise. A name given again replaces its function. At most 16 gauges; more are
// ignored. Thread-safe.
typedef double (*KSH_MetricsGaugeFn)();
void KSH_MetricsSetGauge(const char *name, const char *help, KSH_MetricsGaugeFn fn);

// Marks the server's start (uptime counts from here; the first call of the process also sets
// the start time when this is never called).
void KSH_MetricsMarkStart();

// The whole exposition text.
std::string KSH_MetricsText();

// The media type of the exposition text.
extern const char KSH_METRICS_CONTENT_TYPE[];
