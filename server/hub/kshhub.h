// The hub record: one hub server that the web services server answers for, with its names, its
// web service and service thread, its access lists, the state of its shared SQL path and its
// caches of nodes, situations and templates. Hubs are created from the hubs file or by the add
// action and live until the server stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <string>

#include "common/kshlst.h"
#include "platform/ksh_hubsql.h"

// Whether a hub checks the passwords of logons (WSQL_Hub::getValidate).
enum WSQL_Validate : int {
  WSQL_VALIDATE_UNKNOWN = 0,  // not learnt yet: no shared path to the hub so far
  WSQL_VALIDATE_NO = 1,       // the hub accepts any user id and password
  WSQL_VALIDATE_OTHER = 2,    // the hub's validation attribute had another value
  WSQL_VALIDATE_USERS = 3,    // the hub checks every logon's password
};

class WSQL_HubCaches;
class Node;
class SitTemplate;

enum : uint32_t { WSQL_HUB_NLS = 0x10 };

// Access levels returned by verifyUser.
enum : int { WSQL_ACCESS_QUERY = 1, WSQL_ACCESS_UPDATE = 2, WSQL_ACCESS_NONE = 3 };

class WSQL_Hub {
 public:
  // Copies the names: nexName unchanged, or "%s[%s]" when suffix is given; the service name in
  // lower case (a null service name is stored empty). Every other field is cleared.
  WSQL_Hub(const char *nexName, const char *serviceName, const char *aliasName, const char *suffix);
  // Takes the lock; releases the caches (with the standing node-status request) and the shared
  // SQL path; frees the names and lists.
  virtual ~WSQL_Hub();
  WSQL_Hub(const WSQL_Hub &) = delete;
  WSQL_Hub &operator=(const WSQL_Hub &) = delete;

  const char *getNEXName() const { return nexName_ ? nexName_ : ""; }
  const char *getServiceName() const { return serviceName_ ? serviceName_ : ""; }
  const char *getAliasName() const { return aliasName_ ? aliasName_ : ""; }
  // Node id and server path: copies, empty until the server path is set. Any thread may call
  // them, with or without the hub's lock: a lost connection may forget the server path at any
  // moment, so nobody keeps a pointer into the hub's own texts.
  std::string getNodeID() const;
  std::string getServerPath() const;
  bool hasServerPath() const;

  pthread_t *getThreadID() { return &threadId_; }
  bool threadStarted() const { return threadStarted_.load(std::memory_order_acquire); }
  void setThreadStarted(bool started) { threadStarted_.store(started, std::memory_order_release); }
  // The address of the hub's HTTP service handle (owned by the HTTP service layer).
  void **getKDHServer() { return &httpService_; }

  // Serialises the shared path's set-up and the hub's attribute reads.
  WSQL_Lock *getLock() { return &lock_; }

  // The hub's attributes (validation, version, build, languages), learnt at the first shared
  // path: written under the hub's lock, read by request threads with or without it. The
  // validation is a WSQL_Validate state.
  int getValidate() const { return validate_.load(std::memory_order_acquire); }
  void setValidate(int v) { validate_.store(v, std::memory_order_release); }
  bool isHubNLS() const { return (flags_.load(std::memory_order_acquire) & WSQL_HUB_NLS) != 0; }
  void setHubIsNLS() { flags_.fetch_or(WSQL_HUB_NLS, std::memory_order_acq_rel); }
  int getNEXVersion() const { return nexVersion_.load(std::memory_order_acquire); }
  int getNEXBuild() const { return nexBuild_.load(std::memory_order_acquire); }
  void setNEXVersion(int v) { nexVersion_.store(v, std::memory_order_release); }
  void setNEXBuild(int b) { nexBuild_.store(b, std::memory_order_release); }
  // The shared path's state, a DS_SQLRequest::SQLSTATE value (0 none, 1 logged on, ...). Changed
  // under the hub's lock, together with the shared path handle.
  int getGlobalState() const { return globalState_.load(std::memory_order_acquire); }
  void setGlobalState(int s) { globalState_.store(s, std::memory_order_release); }
  // The shared path handle: the caller holds the hub's lock while it reads or changes it.
  HubSql_Handle *getGlobalPathHdl() { return &globalPath_; }

  // Server path and node id as texts (the hub's server path unit builds and clears them). Any
  // thread, with or without the hub's lock.
  void setServerPathText(const char *path, const char *nodeId);
  void clearServerPathText();
  // Forgets the server path only; the node id stays (requests still compare targets with it).
  void forgetServerPath();

  // The hub takes the lists (LinkedLists of malloc'd strings, owning them) and deletes them. Set
  // while the hub is built from the hubs file, before it is published; read-only afterwards.
  void setQueryUserList(LinkedList *list);
  void setUpdateUserList(LinkedList *list);
  LinkedList *getQueryUserList() const { return queryUsers_; }
  LinkedList *getUpdateUserList() const { return updateUsers_; }

  // The user's access level: WSQL_ACCESS_QUERY, WSQL_ACCESS_UPDATE or WSQL_ACCESS_NONE. With
  // neither list every user (even none) may update.
  int verifyUser(const char *user);

  // The caches (nodes, applications, situations, templates) and the standing node-status query;
  // created on first use by the cache unit, destroyed with the hub.
  WSQL_HubCaches *getCaches() const { return caches_.load(std::memory_order_acquire); }
  void setCaches(WSQL_HubCaches *caches) { caches_.store(caches, std::memory_order_release); }
  // Installs caches when the hub has none yet; false (caches not taken) when another thread was first.
  bool installCaches(WSQL_HubCaches *caches) {
    WSQL_HubCaches *none = nullptr;
    return caches_.compare_exchange_strong(none, caches, std::memory_order_acq_rel);
  }

  // ---- server path and reconnection (kshpath.cpp) ----
  // Sets the node id and the server path: the short local form when nodeName is the host's own
  // server (validate, version, build and languages are then taken from the host at once), else
  // the remote form with address as socket. Returns the length of the server path text. Takes
  // only the texts' own lock: called by login under the hub's lock, and by the hub list builder
  // before the hub is published.
  int setServerPath(const char *address, const char *nodeName);
  // Reports the status of any hub SQL client call made for this hub. Statuses 150 to 199 (lost
  // connection) drop the shared path (with the standing node-status query) and forget the
  // server path, so that the next login looks the hub up again; others change nothing. Takes
  // the hub's lock: the caller must not hold it. Always returns 0.
  int setGlobalPathStatus(int status);
  // Releases the shared path (the destructor does; the caller holds the hub's lock).
  void releaseSharedPath();

  // ---- node status and application cache (kshnode.cpp) ----
  // The cached node or node list of that name, loaded from the hub when not cached yet; null
  // when it cannot be loaded or the name is longer than a node name (32 characters). Nodes live
  // as long as the hub. Takes the hub's cache lock.
  Node *lookupCachedNode(const char *name);
  // Loads one node or node list from the hub and merges it into the cache; null on failure.
  // The caller holds the cache lock (lookupCachedNode does).
  Node *lookupNode(const char *name);
  // Refreshes the online letters of the members of a cached node list, at most once every
  // refresh interval (120 seconds, KSH_NODE_REFRESH_SECONDS). 0 on success or when nothing was
  // due; else the node-status query's status. Takes the cache lock.
  int refreshCachedNodeStatus(const char *listName);

  // ---- situations, templates and managed objects (kshsit.cpp) ----
  // The templates (SitTemplate, borrowed from the hub's template cache) of a situation that
  // have managed objects, from the cache or loaded once; null when there are none. The list
  // belongs to the cache. Takes the cache lock.
  LinkedList *getCachedTempsForSit(const char *sitName);
  // Loads a situation's templates from the hub (the caller holds the cache lock).
  LinkedList *getTempsForSit(const char *sitName);
  // Merges a freshly read list of new SitTemplates into the template cache (consumes list) and
  // returns a new list of those with managed objects, or null. The caller holds the cache lock.
  LinkedList *getCachedTemplates(LinkedList *list);
  // Loads a template's managed objects and their managed systems; the number of managed
  // objects. The caller holds the cache lock.
  int getMOsForTemp(SitTemplate *tmpl);

 private:
  char *nexName_ = nullptr;
  char *serviceName_ = nullptr;
  char *aliasName_ = nullptr;
  void *httpService_ = nullptr;
  pthread_t threadId_{};
  std::atomic<bool> threadStarted_{false};
  // The texts have a lock of their own, taken for a copy or a change and never held while any
  // other lock is taken: the hub's lock is held across hub SQL calls, and readers of the node id
  // must not wait for those.
  mutable WSQL_Lock textLock_;
  std::string serverPath_;  // guarded by textLock_
  std::string nodeId_;      // guarded by textLock_
  std::atomic<int> validate_{0};
  std::atomic<int> nexVersion_{0};
  std::atomic<int> nexBuild_{0};
  std::atomic<uint32_t> flags_{0};
  std::atomic<int> globalState_{0};       // changed under lock_
  HubSql_Handle globalPath_{0, nullptr};  // guarded by lock_
  WSQL_Lock lock_;
  std::atomic<WSQL_HubCaches *> caches_{nullptr};
  LinkedList *queryUsers_ = nullptr;
  LinkedList *updateUsers_ = nullptr;
};

// Releases a hub's caches; supplied by the cache unit (the hub record does not know their types).
void WSQL_DestroyHubCaches(WSQL_HubCaches *caches);
// Tells the caches that the hub's shared path was dropped: the standing node-status query is
// discarded (and made again at the next refresh). True when there was one. Called under the
// hub's lock; never blocks on the cache lock.
bool WSQL_HubCachesPathLost(WSQL_HubCaches *caches);
