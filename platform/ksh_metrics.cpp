// Counters in fixed tables of relaxed atomics and their exposition text (see ksh_metrics.h).
#include "platform/ksh_metrics.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/ksh_sys.h"

const char KSH_METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

namespace {

const char *const kKindNames[KSH_KIND_COUNT] = {"other", "soap", "action", "file", "health", "metrics"};
const char *const kOutcomeNames[3] = {"ok", "client_fault", "server_fault"};
const char *const kFailureNames[] = {"connection", "logon", "busy", "statement", "other"};
enum { kFailureClasses = sizeof kFailureNames / sizeof kFailureNames[0] };

constexpr int kStatusMin = 100, kStatusCount = 500;  // 100 to 599
// Upper bounds of the latency buckets, in microseconds (the +Inf bucket follows).
constexpr int64_t kBucketMicros[] = {1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000,
                                     1000000, 2500000, 5000000, 10000000};
constexpr const char *kBucketText[] = {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                                       "0.25", "0.5", "1", "2.5", "5", "10"};
enum { kBuckets = sizeof kBucketMicros / sizeof kBucketMicros[0] };

using Counter = std::atomic<uint64_t>;

struct Histogram {
  Counter bucket[kBuckets + 1];  // not cumulative; the last is past every bound
  Counter sumMicros;
};

struct Tables {
  Counter requests[KSH_KIND_COUNT][3][kStatusCount];
  Histogram latency[KSH_KIND_COUNT];
  Counter sentBytes[KSH_KIND_COUNT];
  std::atomic<int64_t> openConnections;
  Counter hubStatements;
  Counter hubFailures[kFailureClasses];
  Counter nodeRefreshes;
  std::atomic<int64_t> startMillis;
};

Tables &tables() {
  // Zero-initialised static storage; lives for the process (counting may go on during exit).
  static Tables *t = [] {
    Tables *n = new Tables();
    n->startMillis = KSH_NowMillis();
    return n;
  }();
  return *t;
}

struct Gauge {
  const char *name;
  const char *help;
  KSH_MetricsGaugeFn fn;
};
std::mutex gGaugeMu;
Gauge gGauges[16];  // guarded by gGaugeMu
int gGaugeCount = 0;

int failureClass(int32_t status) {
  if (status >= 150 && status <= 199) return 0;
  if (status == 1005) return 1;
  if (status == 1109 || status == 1110) return 2;
  if (status >= 1100 && status <= 1108) return 3;
  return 4;
}

void add(Counter &c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
uint64_t get(const Counter &c) { return c.load(std::memory_order_relaxed); }

void header(std::string *out, const char *name, const char *type, const char *help) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string *out, const char *text) { out->append(text); }

}  // namespace

void KSH_MetricsRequest(int kind, int fault, int status, uint64_t bytes, int64_t micros) {
  Tables &t = tables();
  if (kind < 0 || kind >= KSH_KIND_COUNT) kind = KSH_KIND_OTHER;
  if (status < kStatusMin || status >= kStatusMin + kStatusCount) status = 500;
  int outcome = fault == KSH_FAULT_CLIENT ? 1 : fault == KSH_FAULT_SERVER ? 2 : status >= 500 ? 2 : status >= 400 ? 1 : 0;
  add(t.requests[kind][outcome][status - kStatusMin], 1);
  add(t.sentBytes[kind], bytes);
  if (micros < 0) micros = 0;
  int b = 0;
  while (b < kBuckets && micros > kBucketMicros[b]) ++b;
  add(t.latency[kind].bucket[b], 1);
  add(t.latency[kind].sumMicros, static_cast<uint64_t>(micros));
}

void KSH_MetricsHubStatement(int32_t status) {
  Tables &t = tables();
  add(t.hubStatements, 1);
  if (status != 0 && status != 514) add(t.hubFailures[failureClass(status)], 1);
}

void KSH_MetricsNodeRefresh() { add(tables().nodeRefreshes, 1); }

void KSH_MetricsConnection(int delta) { tables().openConnections.fetch_add(delta, std::memory_order_relaxed); }

void KSH_MetricsSetGauge(const char *name, const char *help, KSH_MetricsGaugeFn fn) {
  std::lock_guard<std::mutex> g(gGaugeMu);
  for (int i = 0; i < gGaugeCount; ++i) {
    if (std::strcmp(gGauges[i].name, name) == 0) {
      gGauges[i] = Gauge{name, help, fn};
      return;
    }
  }
  if (gGaugeCount < static_cast<int>(sizeof gGauges / sizeof gGauges[0])) gGauges[gGaugeCount++] = Gauge{name, help, fn};
}

void KSH_MetricsMarkStart() { tables().startMillis = KSH_NowMillis(); }

std::string KSH_MetricsText() {
  Tables &t = tables();
  std::string out;
  out.reserve(8192);
  char line[256];

  header(&out, "ksh_http_requests_total", "counter", "Requests answered, by kind, outcome and HTTP status code.");
  for (int k = 0; k < KSH_KIND_COUNT; ++k)
    for (int o = 0; o < 3; ++o)
      for (int s = 0; s < kStatusCount; ++s) {
        uint64_t v = get(t.requests[k][o][s]);
        if (v == 0) continue;
        snprintf(line, sizeof line, "ksh_http_requests_total{kind=\"%s\",outcome=\"%s\",code=\"%d\"} %" PRIu64 "\n",
                 kKindNames[k], kOutcomeNames[o], s + kStatusMin, v);
        sample(&out, line);
      }

  header(&out, "ksh_http_request_duration_seconds", "histogram",
         "Time from the end of a request head to the last byte of its answer, by kind.");
  for (int k = 0; k < KSH_KIND_COUNT; ++k) {
    uint64_t cumulative = 0;
    for (int b = 0; b <= kBuckets; ++b) {
      cumulative += get(t.latency[k].bucket[b]);
      snprintf(line, sizeof line, "ksh_http_request_duration_seconds_bucket{kind=\"%s\",le=\"%s\"} %" PRIu64 "\n",
               kKindNames[k], b < kBuckets ? kBucketText[b] : "+Inf", cumulative);
      sample(&out, line);
    }
    snprintf(line, sizeof line, "ksh_http_request_duration_seconds_sum{kind=\"%s\"} %.6f\n", kKindNames[k],
             static_cast<double>(get(t.latency[k].sumMicros)) / 1e6);
    sample(&out, line);
    snprintf(line, sizeof line, "ksh_http_request_duration_seconds_count{kind=\"%s\"} %" PRIu64 "\n", kKindNames[k],
             cumulative);
    sample(&out, line);
  }

  header(&out, "ksh_http_sent_bytes_total", "counter", "Bytes of answer bodies sent, by kind.");
  for (int k = 0; k < KSH_KIND_COUNT; ++k) {
    snprintf(line, sizeof line, "ksh_http_sent_bytes_total{kind=\"%s\"} %" PRIu64 "\n", kKindNames[k],
             get(t.sentBytes[k]));
    sample(&out, line);
  }

  header(&out, "ksh_http_open_connections", "gauge", "HTTP connections open now.");
  snprintf(line, sizeof line, "ksh_http_open_connections %" PRId64 "\n", t.openConnections.load());
  sample(&out, line);

  header(&out, "ksh_hub_sql_statements_total", "counter", "Hub SQL statements run.");
  snprintf(line, sizeof line, "ksh_hub_sql_statements_total %" PRIu64 "\n", get(t.hubStatements));
  sample(&out, line);
  header(&out, "ksh_hub_sql_failures_total", "counter", "Hub SQL statements that failed, by class of status.");
  for (int c = 0; c < kFailureClasses; ++c) {
    snprintf(line, sizeof line, "ksh_hub_sql_failures_total{class=\"%s\"} %" PRIu64 "\n", kFailureNames[c],
             get(t.hubFailures[c]));
    sample(&out, line);
  }

  header(&out, "ksh_node_cache_refreshes_total", "counter", "Refreshes of a hub's cached node status.");
  snprintf(line, sizeof line, "ksh_node_cache_refreshes_total %" PRIu64 "\n", get(t.nodeRefreshes));
  sample(&out, line);

  int64_t start = t.startMillis.load();
  header(&out, "ksh_start_time_seconds", "gauge", "When the server started, in seconds since the epoch.");
  snprintf(line, sizeof line, "ksh_start_time_seconds %.3f\n", static_cast<double>(start) / 1e3);
  sample(&out, line);
  header(&out, "ksh_uptime_seconds", "gauge", "Seconds since the server started.");
  snprintf(line, sizeof line, "ksh_uptime_seconds %.3f\n", static_cast<double>(KSH_NowMillis() - start) / 1e3);
  sample(&out, line);

  Gauge gauges[16];
  int n;
  {
    std::lock_guard<std::mutex> g(gGaugeMu);
    n = gGaugeCount;
    for (int i = 0; i < n; ++i) gauges[i] = gGauges[i];
  }
  for (int i = 0; i < n; ++i) {
    header(&out, gauges[i].name, "gauge", gauges[i].help);
    snprintf(line, sizeof line, "%s %.17g\n", gauges[i].name, gauges[i].fn ? gauges[i].fn() : 0.0);
    sample(&out, line);
  }
  return out;
}
