// The operations endpoints (see kshops.h): the health check of every hub, the metrics text, the
// registry's gauges, and the access log's start and stop.
#include "server/core/kshops.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/kshlst.h"
#include "common/kshutil.h"
#include "platform/ksh_http.h"
#include "platform/ksh_hubsql.h"
#include "platform/ksh_metrics.h"
#include "platform/ksh_trace.h"
#include "server/core/kshssrv.h"
#include "server/core/kshsvc.h"
#include "server/hub/kshdsr.h"
#include "server/exec/kshreq.h"
#include "server/http/kshaccess.h"
#include "server/hub/kshhub.h"

KSH_TRACE_UNIT("kshops");

namespace {

// The statement a hub must answer: one small select that matches no row.
const char kProbeSql[] = "SELECT NODE FROM O4SRV.INODESTS WHERE NODE = \"*HEALTH*\"";
constexpr auto kProbeWait = std::chrono::seconds(1);
const char kNoAnswer[] = "no answer within 1 s";

// The check of one hub: at most one runs at a time; waiters wait for its end.
struct Probe {
  bool running = false;   // guarded by gProbeMu
  uint64_t done = 0;      // checks ended, guarded by gProbeMu
  int status = 0;         // of the last check, guarded by gProbeMu
  std::thread thread;     // the last check's thread, joined before the next starts or at stop
};

std::mutex gProbeMu;
std::condition_variable gProbeCv;
std::map<const WSQL_Hub *, std::unique_ptr<Probe>> gProbes;  // guarded by gProbeMu

int runProbe(WSQL_Hub *hub) {
  DS_SQLSelect sel(hub, kProbeSql);
  sel.useGlobalPath();
  int rc = sel.login(0);
  if (rc == 0) rc = sel.create(0, nullptr);
  if (rc == 0) rc = sel.open();
  if (rc == 0) {
    rc = sel.fetch();
    if (rc == HUBSQL_NO_MORE_ROWS) rc = 0;
    (void)sel.close();
  }
  if (sel.CurrentState() == DS_SQLRequest::Created) (void)sel.drop();
  return rc;
}

// A check of hub that ends after this call: the one under way, or a new one. Null when none can
// start (no memory or thread). The caller holds gProbeMu.
Probe *startCheck(WSQL_Hub *hub) {
  std::unique_ptr<Probe> &slot = gProbes[hub];
  if (!slot) slot.reset(new (std::nothrow) Probe);
  if (!slot) return nullptr;
  Probe *p = slot.get();
  if (!p->running) {
    if (p->thread.joinable()) p->thread.join();  // ended: joining does not wait
    p->running = true;
    try {
      p->thread = std::thread([p, hub] {
        int st = runProbe(hub);
        std::lock_guard<std::mutex> g(gProbeMu);
        p->status = st;
        p->running = false;
        ++p->done;
        gProbeCv.notify_all();
      });
    } catch (...) {
      p->running = false;
      return nullptr;
    }
  }
  return p;
}

// The status of each hub's check (HUBSQL_NO_MEMORY when none could start, -1 when it did not end
// within the second). The checks run at once, so that the wait is one second for any number of
// hubs; a check that goes on reports to a later caller.
std::vector<int> checkHubs(const std::vector<WSQL_Hub *> &hubs) {
  std::unique_lock<std::mutex> lock(gProbeMu);
  std::vector<Probe *> probes;
  std::vector<uint64_t> before;
  for (WSQL_Hub *hub : hubs) {
    Probe *p = startCheck(hub);
    probes.push_back(p);
    before.push_back(p ? p->done : 0);
  }
  auto deadline = std::chrono::steady_clock::now() + kProbeWait;
  std::vector<int> status(hubs.size(), HUBSQL_NO_MEMORY);
  for (size_t i = 0; i < hubs.size(); ++i) {
    Probe *p = probes[i];
    if (p == nullptr) continue;
    uint64_t b = before[i];
    status[i] = gProbeCv.wait_until(lock, deadline, [p, b] { return p->done != b; }) ? p->status : -1;
  }
  return status;
}

int healthEndpoint(KSH_HttpRequest *request, void *) {
  bool healthy = false;
  std::string body = WSQL_HealthText(&healthy) + "\n";
  KSH_HttpRequestLabel(request, KSH_KIND_HEALTH, healthy ? KSH_FAULT_NONE : KSH_FAULT_SERVER);
  KSH_HttpHeader cache{"Cache-Control", "no-store"};
  if (KSH_HttpRespond(request, healthy ? 200 : 503, "application/json", 1, &cache) != 0) return 6;
  return KSH_HttpWrite(request, body.data(), body.size());
}

int metricsEndpoint(KSH_HttpRequest *request, void *) {
  std::string body = KSH_MetricsText();
  KSH_HttpRequestLabel(request, KSH_KIND_METRICS, KSH_FAULT_NONE);
  KSH_HttpHeader cache{"Cache-Control", "no-store"};
  if (KSH_HttpRespond(request, 200, KSH_METRICS_CONTENT_TYPE, 1, &cache) != 0) return 6;
  return KSH_HttpWrite(request, body.data(), body.size());
}

double registeredRequests() { return WSQL_Request::registeredCount(); }
double persistedRequests() { return WSQL_Request::persistedCount(); }
double hubCount() { return gHubList ? gHubList->NumEntries() : 0; }

}  // namespace

std::string WSQL_HealthText(bool *healthy) {
  *healthy = true;
  std::string hubs;
  int count = 0;
  std::vector<WSQL_Hub *> list;
  if (gHubList != nullptr) {
    LinkedListIter it(gHubList);
    while (void *v = it.Next()) list.push_back(static_cast<WSQL_Hub *>(v));
  }
  std::vector<int> checked = checkHubs(list);
  for (size_t i = 0; i < list.size(); ++i) {
    WSQL_Hub *hub = list[i];
    bool published = WSQL_KDH_IsPublished(hub);
    int st = checked[i];
    const char *what = st == 0 ? "ok" : st < 0 ? kNoAnswer : HubSql_StatusText(st);
    if (!published || st != 0) *healthy = false;
    hubs.append(count++ ? ",{\"alias\":" : "{\"alias\":");
    WSQL_AppendJsonString(&hubs, hub->getAliasName());
    hubs.append(published ? ",\"published\":true,\"hub\":" : ",\"published\":false,\"hub\":");
    WSQL_AppendJsonString(&hubs, what);
    hubs.append("}");
    if (st != 0) KSH_TRC(KSH_TRC_DETAIL, "Health: hub %s: %s", hub->getAliasName(), what);
  }
  if (count == 0) *healthy = false;
  return std::string("{\"status\":\"") + (*healthy ? "ok" : "unavailable") + "\",\"hubs\":[" + hubs + "]}";
}

int WSQL_OpsStart() {
  KSH_MetricsMarkStart();
  KSH_MetricsSetGauge("ksh_registry_requests", "Requests in the request registry now.", registeredRequests);
  KSH_MetricsSetGauge("ksh_registry_persisted_requests", "Persisted requests in the request registry now.",
                      persistedRequests);
  KSH_MetricsSetGauge("ksh_hubs", "Hubs the server runs.", hubCount);
  KSH_HttpSetEndpoint("/health", healthEndpoint, nullptr);
  KSH_HttpSetEndpoint("/metrics", metricsEndpoint, nullptr);
  (void)WSQL_AccessLogOpen();
  return 0;
}

void WSQL_OpsStop() {
  std::map<const WSQL_Hub *, std::unique_ptr<Probe>> probes;
  {
    std::lock_guard<std::mutex> g(gProbeMu);
    probes.swap(gProbes);
  }
  // A check under way ends with its statement; its thread touches only its probe, kept here.
  for (auto &entry : probes)
    if (entry.second->thread.joinable()) entry.second->thread.join();
  WSQL_AccessLogClose();
}
