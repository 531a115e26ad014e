// Counters in blocks of one thread each and their exposition text (see ksh_metrics.h).
#include "platform/ksh_metrics.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/ksh_sys.h"

// Counts requests, hub statements and connections per thread and writes the sums as Prometheus
// text. The KSH_Metrics* counting calls reach their thread's Block through myBlock and add to it
// without a lock; the block list's mutex is taken when a block joins and when a scrape copies the
// list. KSH_MetricsText adds the blocks up family by family and then reads the registered gauges.
// The name tables, the enums and the array dimensions of Block go by the same indexes, so they
// must change together.
const char KSH_METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// Indexed by KSH_MetricKind, so the order must follow that enum.
const char *const kKindNames[KSH_KIND_COUNT] = {"other", "soap", "action", "file", "health", "metrics"};
// The index is the outcome number worked out in KSH_MetricsRequest: 0, 1 or 2.
const char *const kOutcomeNames[3] = {"ok", "client_fault", "server_fault"};
// The index is what failureClass returns; a new class needs a name here and a number there.
const char *const kFailureNames[] = {"connection", "logon", "busy", "statement", "other"};
enum { kFailureClasses = sizeof kFailureNames / sizeof kFailureNames[0] };

// The HTTP statuses counted one by one; any other is counted as "other".
constexpr int kCodes[] = {100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304, 305, 307, 308,
                          400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416,
                          417, 421, 422, 426, 428, 429, 431, 451, 500, 501, 502, 503, 504, 505, 507, 511};
// The 50 listed codes take slots 0 to 49, and slot 50 is "other".
enum { kCodeCount = sizeof kCodes / sizeof kCodes[0], kCodeSlots = kCodeCount + 1 };  // + other
// Upper bounds of the latency buckets, in microseconds (the +Inf bucket follows).
constexpr int64_t kBucketMicros[] = {1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000,
                                     1000000, 2500000, 5000000, 10000000};
// The same bounds in seconds, as the le label shows them: 2500 microseconds is "0.0025". The two
// arrays are read with one index and must keep the same length and order.
constexpr const char *kBucketText[] = {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                                       "0.25", "0.5", "1", "2.5", "5", "10"};
enum { kBuckets = sizeof kBucketMicros / sizeof kBucketMicros[0] };

// A counter that one thread writes and any thread reads: a plain load and store, no locked
// instruction, no cache line shared with another writer.
struct Counter {
  std::atomic<int64_t> v{0};
  // Load and store are two steps, so an add is exact only while one thread writes the counter. A
  // reader still sees a whole value, old or new.
  void add(int64_t n) { v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  int64_t get() const { return v.load(std::memory_order_relaxed); }
};

// The counters of one thread. A thread makes its block when it first counts; blocks are never
// freed (a thread that ended still counted what it counted), and a scrape adds them all up.
struct alignas(64) Block {
  // Indexed by kind, outcome and code slot. The alignment also rounds the size of a block up to a
  // multiple of 64, so two blocks never meet in one 64-byte line.
  Counter requests[KSH_KIND_COUNT][3][kCodeSlots];
  Counter bucket[KSH_KIND_COUNT][kBuckets + 1];  // not cumulative; the last is past every bound
  Counter sumMicros[KSH_KIND_COUNT];
  Counter sentBytes[KSH_KIND_COUNT];
  Counter openConnections;  // opened minus closed by this thread (a sum over blocks is the gauge)
  Counter hubStatements;
  Counter hubFailures[kFailureClasses];
  Counter nodeRefreshes;
};

// Every block, for the scrapes. Made once and never destroyed: threads may count while the
// process exits, and the blocks stay reachable from here.
struct BlockList {
  std::mutex mu;
  std::vector<Block *> blocks;  // guarded by mu; only grows
};
BlockList &blockList() {
  static BlockList *list = new BlockList;
  return *list;
}
// Milliseconds since the epoch; 0 means no start has been set yet.
std::atomic<int64_t> gStartMillis{0};
thread_local Block *tBlock = nullptr;

// After a thread's first count this is just a read of tBlock. The first call makes a zeroed block
// and puts it on the list under the lock, so a scrape can find it.
Block *myBlock() {
  if (tBlock != nullptr) return tBlock;
  Block *b = new (std::nothrow) Block();
  if (b == nullptr) {
    // No memory for this thread's counters: it shares a spare block (its adds may then collide
    // with another thread's, losing a count now and then, never corrupting one).
    static Block spare;
    return &spare;
  }
  BlockList &list = blockList();
  std::lock_guard<std::mutex> g(list.mu);
  list.blocks.push_back(b);
  tBlock = b;
  return b;
}

// The sum over every block of what pick reads.
template <typename Pick>
int64_t total(const std::vector<Block *> &blocks, Pick pick) {
  // pick must return a reference, because a Counter holds an atomic and cannot be copied; hence
  // the return types spelled out in the lambdas below.
  int64_t n = 0;
  for (const Block *b : blocks) n += pick(*b).get();
  return n;
}

// name and help are borrowed pointers, kept as given, so the strings must outlive the
// registration.
struct Gauge {
  const char *name;
  const char *help;
  KSH_MetricsGaugeFn fn;
};
std::mutex gGaugeMu;
Gauge gGauges[16];  // guarded by gGaugeMu
int gGaugeCount = 0;

// Finds the slot by table instead of a search: 200 is the third entry of kCodes and gives 2, 299
// is not listed and gives 50. The table is built on the first call, filled with "other" before the
// listed codes are written over it.
int codeSlot(int status) {
  static const struct Index {
    unsigned char slot[600];
    Index() {
      for (unsigned char &s : slot) s = kCodeCount;
      for (int i = 0; i < kCodeCount; ++i) slot[kCodes[i]] = static_cast<unsigned char>(i);
    }
  } index;
  return status >= 0 && status < 600 ? static_cast<int>(index.slot[status]) : static_cast<int>(kCodeCount);
}

// Maps a failed statement's status to its index in kFailureNames. A status outside the listed
// ranges is "other".
int failureClass(int32_t status) {
  if (status >= 150 && status <= 199) return 0;
  if (status == 1005) return 1;
  if (status == 1109 || status == 1110) return 2;
  if (status >= 1100 && status <= 1108) return 3;
  return 4;
}

int64_t startMillis() {
  int64_t s = gStartMillis.load();
  if (s == 0) {
    int64_t now = KSH_NowMillis();
    // Takes effect only if the start is still 0. When several threads get here at once one of them
    // wins, and the reload below gives them all the same value.
    gStartMillis.compare_exchange_strong(s, now);
    s = gStartMillis.load();
  }
  return s;
}

// Writes the two lines that must precede a family's samples. help goes in unescaped, so it must
// not hold a line break.
void header(std::string *out, const char *name, const char *type, const char *help) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

void KSH_MetricsRequest(int kind, int fault, int status, uint64_t bytes, int64_t micros) {
  Block &b = *myBlock();
  if (kind < 0 || kind >= KSH_KIND_COUNT) kind = KSH_KIND_OTHER;
  // Done before the outcome is worked out, so a status of 700 without a recorded fault counts as
  // code 500 and server_fault.
  if (status < 100 || status > 599) status = 500;
  // A recorded fault outranks the status: a client fault answered with 200 counts as client_fault
  // under code 200.
  int outcome = fault == KSH_FAULT_CLIENT ? 1 : fault == KSH_FAULT_SERVER ? 2 : status >= 500 ? 2 : status >= 400 ? 1 : 0;
  b.requests[kind][outcome][codeSlot(status)].add(1);
  b.sentBytes[kind].add(static_cast<int64_t>(bytes));
  if (micros < 0) micros = 0;
  // Bounds are inclusive: 1000 microseconds stays in slot 0, 1001 goes to slot 1, and anything
  // above 10000000 ends in slot 13, the +Inf one.
  int i = 0;
  while (i < kBuckets && micros > kBucketMicros[i]) ++i;
  b.bucket[kind][i].add(1);
  b.sumMicros[kind].add(micros);
}

void KSH_MetricsHubStatement(int32_t status) {
  Block &b = *myBlock();
  b.hubStatements.add(1);
  // Success and 514 count as statements run but not as failures.
  if (status != 0 && status != 514) b.hubFailures[failureClass(status)].add(1);
}

void KSH_MetricsNodeRefresh() { myBlock()->nodeRefreshes.add(1); }

// A connection may be closed by another thread than opened it, so one block can go below zero;
// only the sum means anything.
void KSH_MetricsConnection(int delta) { myBlock()->openConnections.add(delta); }

void KSH_MetricsSetGauge(const char *name, const char *help, KSH_MetricsGaugeFn fn) {
  std::lock_guard<std::mutex> g(gGaugeMu);
  // A known name is replaced in place, help included, and so takes no new slot even when the table
  // is full.
  for (int i = 0; i < gGaugeCount; ++i) {
    if (std::strcmp(gGauges[i].name, name) == 0) {
      gGauges[i] = Gauge{name, help, fn};
      return;
    }
  }
  if (gGaugeCount < static_cast<int>(sizeof gGauges / sizeof gGauges[0])) gGauges[gGaugeCount++] = Gauge{name, help, fn};
}

void KSH_MetricsMarkStart() { gStartMillis = KSH_NowMillis(); }

std::string KSH_MetricsText() {
  std::vector<Block *> blocks;
  {
    BlockList &list = blockList();
    std::lock_guard<std::mutex> g(list.mu);
    // Only the pointers are copied under the lock. They stay good afterwards because blocks are
    // never freed, and a thread making its first block waits no longer than this copy.
    blocks = list.blocks;
  }
  std::string out;
  out.reserve(8192);
  char line[256];

  header(&out, "ksh_http_requests_total", "counter", "Requests answered, by kind, outcome and HTTP status code.");
  for (int k = 0; k < KSH_KIND_COUNT; ++k)
    for (int o = 0; o < 3; ++o)
      for (int c = 0; c < kCodeSlots; ++c) {
        int64_t v = total(blocks, [k, o, c](const Block &b) -> const Counter & { return b.requests[k][o][c]; });
        // Leaves out series that never counted; there are 6 * 3 * 51 = 918 combinations, few of
        // them in use.
        if (v == 0) continue;
        char code[8];
        if (c < kCodeCount) snprintf(code, sizeof code, "%d", kCodes[c]);
        else snprintf(code, sizeof code, "other");
        snprintf(line, sizeof line, "ksh_http_requests_total{kind=\"%s\",outcome=\"%s\",code=\"%s\"} %" PRId64 "\n",
                 kKindNames[k], kOutcomeNames[o], code, v);
        out.append(line);
      }

  header(&out, "ksh_http_request_duration_seconds", "histogram",
         "Time from the end of a request head to the last byte of its answer, by kind.");
  for (int k = 0; k < KSH_KIND_COUNT; ++k) {
    // Prometheus buckets are cumulative while the slots are not: slots 2, 1, 0 are written as 2,
    // 3, 3. After the loop this equals the +Inf bucket, and _count reuses it so that the two agree
    // even while other threads count.
    int64_t cumulative = 0;
    for (int i = 0; i <= kBuckets; ++i) {
      cumulative += total(blocks, [k, i](const Block &b) -> const Counter & { return b.bucket[k][i]; });
      snprintf(line, sizeof line, "ksh_http_request_duration_seconds_bucket{kind=\"%s\",le=\"%s\"} %" PRId64 "\n",
               kKindNames[k], i < kBuckets ? kBucketText[i] : "+Inf", cumulative);
      out.append(line);
    }
    int64_t sum = total(blocks, [k](const Block &b) -> const Counter & { return b.sumMicros[k]; });
    snprintf(line, sizeof line, "ksh_http_request_duration_seconds_sum{kind=\"%s\"} %.6f\n", kKindNames[k],
             static_cast<double>(sum) / 1e6);
    out.append(line);
    snprintf(line, sizeof line, "ksh_http_request_duration_seconds_count{kind=\"%s\"} %" PRId64 "\n", kKindNames[k],
             cumulative);
    out.append(line);
  }

  header(&out, "ksh_http_sent_bytes_total", "counter", "Bytes of answer bodies sent, by kind.");
  for (int k = 0; k < KSH_KIND_COUNT; ++k) {
    snprintf(line, sizeof line, "ksh_http_sent_bytes_total{kind=\"%s\"} %" PRId64 "\n", kKindNames[k],
             total(blocks, [k](const Block &b) -> const Counter & { return b.sentBytes[k]; }));
    out.append(line);
  }

  header(&out, "ksh_http_open_connections", "gauge", "HTTP connections open now.");
  snprintf(line, sizeof line, "ksh_http_open_connections %" PRId64 "\n",
           total(blocks, [](const Block &b) -> const Counter & { return b.openConnections; }));
  out.append(line);

  header(&out, "ksh_hub_sql_statements_total", "counter", "Hub SQL statements run.");
  snprintf(line, sizeof line, "ksh_hub_sql_statements_total %" PRId64 "\n",
           total(blocks, [](const Block &b) -> const Counter & { return b.hubStatements; }));
  out.append(line);
  header(&out, "ksh_hub_sql_failures_total", "counter", "Hub SQL statements that failed, by class of status.");
  for (int c = 0; c < kFailureClasses; ++c) {
    snprintf(line, sizeof line, "ksh_hub_sql_failures_total{class=\"%s\"} %" PRId64 "\n", kFailureNames[c],
             total(blocks, [c](const Block &b) -> const Counter & { return b.hubFailures[c]; }));
    out.append(line);
  }

  header(&out, "ksh_node_cache_refreshes_total", "counter", "Refreshes of a hub's cached node status.");
  snprintf(line, sizeof line, "ksh_node_cache_refreshes_total %" PRId64 "\n",
           total(blocks, [](const Block &b) -> const Counter & { return b.nodeRefreshes; }));
  out.append(line);

  // Read before the uptime is taken: if no start was set, this call sets it, and the uptime then
  // counts from this scrape.
  int64_t start = startMillis();
  header(&out, "ksh_start_time_seconds", "gauge", "When the server started, in seconds since the epoch.");
  snprintf(line, sizeof line, "ksh_start_time_seconds %.3f\n", static_cast<double>(start) / 1e3);
  out.append(line);
  header(&out, "ksh_uptime_seconds", "gauge", "Seconds since the server started.");
  snprintf(line, sizeof line, "ksh_uptime_seconds %.3f\n", static_cast<double>(KSH_NowMillis() - start) / 1e3);
  out.append(line);

  Gauge gauges[16];
  int n;
  {
    std::lock_guard<std::mutex> g(gGaugeMu);
    n = gGaugeCount;
    // Copied so that the functions run without the lock; one of them may take its own locks or
    // register a gauge without a deadlock. A function replaced meanwhile may still be called once
    // more by this scrape.
    for (int i = 0; i < n; ++i) gauges[i] = gGauges[i];
  }
  for (int i = 0; i < n; ++i) {
    header(&out, gauges[i].name, "gauge", gauges[i].help);
    // 17 significant digits carry a double without loss. A gauge without a function reads 0.
    snprintf(line, sizeof line, "%s %.17g\n", gauges[i].name, gauges[i].fn ? gauges[i].fn() : 0.0);
    out.append(line);
  }
  return out;
}
