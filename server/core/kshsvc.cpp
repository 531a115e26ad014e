// Hub service threads. Each hub's thread creates, publishes and serves the hub's web service on
// the HTTP service until the service is deleted; the HTTP service calls the dispatch
// (server/http/kshdisp.h) for every request, with the hub as context.
#include "server/core/kshsvc.h"

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "common/kshlst.h"
#include "common/kshrc.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_http.h"
#include "platform/ksh_metrics.h"
#include "platform/ksh_sys.h"
#include "platform/ksh_trace.h"
#include "server/core/kshssrv.h"
#include "server/core/kshstrti.h"
#include "server/http/kshdisp.h"
#include "server/hub/kshhub.h"

KSH_TRACE_UNIT("kshsvc");


namespace {

const size_t kServicePointMax = 253;

// Serialises the hubs' service handles between the hub threads and the stop.
WSQL_Lock gServiceLock;
// The hubs whose service is published now (for the health answer).
std::mutex gPublishedMu;
std::set<const WSQL_Hub *> gPublished;  // guarded by gPublishedMu

void setPublished(const WSQL_Hub *hub, bool published) {
  std::lock_guard<std::mutex> g(gPublishedMu);
  if (published) gPublished.insert(hub);
  else gPublished.erase(hub);
}

void cleanupServer(void *arg) {
  WSQL_Hub *hub = static_cast<WSQL_Hub *>(arg);
  setPublished(hub, false);
  WSQL_LockGuard guard(&gServiceLock);
  KSH_HttpService *svc = static_cast<KSH_HttpService *>(*hub->getKDHServer());
  *hub->getKDHServer() = nullptr;
  KSH_HttpServiceRelease(svc);
}

// The host hears that the server listens once every hub of the start has published its
// service (or failed to): until then a request for one of them would be routed to another hub.
std::mutex gStartupMu;
std::set<const WSQL_Hub *> gStartupHubs;  // hubs of the start not published yet; under gStartupMu
bool gHaveAddress = false;                // under gStartupMu, with the two below
std::string gAddress;
int gPort = 0;

// Notes that hub has published its service (first: it started the listener at address:port) or
// failed to, and tells the host when nothing of the start is left to wait for.
void publicationDone(const WSQL_Hub *hub, bool first, const std::string &address, int port) {
  std::string addr;
  int p = 0;
  {
    std::lock_guard<std::mutex> g(gStartupMu);
    if (first) {
      gHaveAddress = true;
      gAddress = address;
      gPort = port;
    }
    gStartupHubs.erase(hub);
    if (!gHaveAddress || !gStartupHubs.empty()) return;
    addr = gAddress;
    p = gPort;
  }
  WSQL_NotifyListening(addr.c_str(), p);  // reports once
  // Then the TLS listener beside the plain one, when there is one (reported once as well).
  if (int tlsPort = KSH_HttpTlsPort()) WSQL_NotifyListeningTls(addr.c_str(), tlsPort);
}

void *hubThread(void *arg) {
  (void)WSQL_KDH_StartServer(static_cast<WSQL_Hub *>(arg));
  return nullptr;
}

}  // namespace

std::string WSQL_KDH_ServicePointName(const char *servicePoint, const char *systemName, const char *serviceId) {
  std::string id = serviceId ? serviceId : "";
  std::string name;
  if (servicePoint != nullptr && std::strlen(servicePoint) + 1 + id.size() <= kServicePointMax)
    name = servicePoint;
  else
    name = systemName ? systemName : "";
  if (name.size() >= 3 && name.compare(name.size() - 3, 3, "_ms") == 0) name.erase(name.size() - 3);
  if (!name.empty()) {
    // A system name too long to leave room for the id is cut, so the id always fits.
    size_t room = id.size() + 1 < kServicePointMax ? kServicePointMax - id.size() - 1 : 0;
    if (name.size() > room) name.erase(room);
    if (!name.empty()) name += "_";
  }
  name += id;
  if (name.size() > kServicePointMax) name.erase(kServicePointMax);
  return name;
}

int WSQL_KDH_StartServer(WSQL_Hub *hub) {
  int rc = 0;
  pthread_cleanup_push(cleanupServer, hub);
  KSH_HttpService *svc = nullptr;
  rc = KSH_HttpServiceNew(hub->getServiceName(), WSQL_DispatchRequest, hub, &svc);
  if (rc == 0) {
    KSH_HttpServiceSetInline(svc, WSQL_AnswerInline);
    {
      WSQL_LockGuard guard(&gServiceLock);
      *hub->getKDHServer() = svc;
    }
    std::string id = KSH_SettingString("KSH_SERVICEID");
    std::string title = KSH_SettingString("KSH_SERVICETITLE");
    const char *point = KSH_SettingText("KDH_SERVICEPOINT");
    std::string pointName = WSQL_KDH_ServicePointName(point, KSH_LocalSystemName().c_str(), id.c_str());
    bool first = false;
    std::string address;
    int port = 0;
    rc = KSH_HttpServicePublish(svc, title == "*" ? nullptr : title.c_str(), pointName.c_str(), &first, &address,
                                &port);
    if (rc == 0) setPublished(hub, true);
    publicationDone(hub, rc == 0 && first, address, port);
    if (rc == 0) {
      KSH_TRC(KSH_TRC_DETAIL, "Listening for requests for %s", pointName.c_str());
      rc = KSH_HttpServiceListen(svc);
      setPublished(hub, false);
    }
  } else {
    publicationDone(hub, false, "", 0);
  }
  // A thread that ends because its service was deleted is the normal stop, not an error.
  KSH_TRC(rc != 0 ? KSH_TRC_ERROR : KSH_TRC_DETAIL, "Thread for hub %s is exiting with status %x", hub->getAliasName(),
          static_cast<unsigned>(rc));
  pthread_cleanup_pop(1);
  return rc;
}

int WSQL_KDH_StartHubThread(WSQL_Hub *hub) {
  int rc = pthread_create(hub->getThreadID(), nullptr, hubThread, hub);
  if (rc != 0) {
    KSH_TRC_ERR("Error: can't start new hub thread; rc(%d)", rc);
    return rc;
  }
  hub->setThreadStarted(true);
  return 0;
}

int WSQL_KDH_StartServers() {
  if (gHubList == nullptr) return 0;
  {
    std::lock_guard<std::mutex> g(gStartupMu);
    LinkedListIter it(gHubList);
    while (void *v = it.Next()) gStartupHubs.insert(static_cast<WSQL_Hub *>(v));
  }
  LinkedListIter it(gHubList);
  while (void *v = it.Next()) {
    WSQL_Hub *hub = static_cast<WSQL_Hub *>(v);
    if (WSQL_KDH_StartHubThread(hub) != 0) publicationDone(hub, false, "", 0);
  }
  return 0;
}

int process_request(void *) { return 0; }

int WSQL_KDH_StopAccepting(long millis) {
  KSH_HttpStopAccepting();
  return KSH_HttpDrain(millis);
}

int WSQL_KDH_StopServer() {
  int rc = 2;
  if (gHubList == nullptr) return rc;
  LinkedListIter it(gHubList);
  while (void *v = it.Next()) {
    WSQL_Hub *hub = static_cast<WSQL_Hub *>(v);
    WSQL_LockGuard guard(&gServiceLock);
    KSH_HttpService *svc = static_cast<KSH_HttpService *>(*hub->getKDHServer());
    if (svc != nullptr) rc = KSH_HttpServiceDelete(svc);
  }
  return rc;
}

std::string WSQL_KDH_ListenError() { return KSH_HttpListenerError(); }

bool WSQL_KDH_IsPublished(const WSQL_Hub *hub) {
  std::lock_guard<std::mutex> g(gPublishedMu);
  return gPublished.count(hub) != 0;
}
