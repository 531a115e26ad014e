// The hub record: one hub server that the web services server answers for, with its names, its
// web service and service thread, its access lists, the state of its shared SQL path and its
// caches of nodes, situations and templates. Hubs are created from the hubs file or by the add
// action and live until the server stops.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "common/kshlst.h"
#include "platform/ksh_hubsql.h"

class WSQL_HubCaches;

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

  const char *getNEXName() const { return nexName_; }
  const char *getServiceName() const { return serviceName_; }
  const char *getAliasName() const { return aliasName_; }
  // Node id and server path are empty strings until the server path is set.
  const char *getNodeID() const { return nodeId_ ? nodeId_ : ""; }
  const char *getServerPath() const { return serverPath_ ? serverPath_ : ""; }
  bool hasServerPath() const { return serverPath_ != nullptr && serverPath_[0] != '\0'; }

  pthread_t *getThreadID() { return &threadId_; }
  bool threadStarted() const { return threadStarted_; }
  void setThreadStarted(bool started) { threadStarted_ = started; }
  // The address of the hub's HTTP service handle (owned by the HTTP service layer).
  void **getKDHServer() { return &httpService_; }

  // Serialises the shared path's set-up and the hub's attribute reads.
  WSQL_Lock *getLock() { return &lock_; }

  int getValidate() const { return validate_; }
  void setValidate(int v) { validate_ = v; }
  bool isHubNLS() const { return (flags_ & WSQL_HUB_NLS) != 0; }
  void setHubIsNLS() { flags_ |= WSQL_HUB_NLS; }
  int getNEXVersion() const { return nexVersion_; }
  int getNEXBuild() const { return nexBuild_; }
  void setNEXVersion(int v) { nexVersion_ = v; }
  void setNEXBuild(int b) { nexBuild_ = b; }
  // The shared path's state, a DS_SQLRequest::SQLSTATE value (0 none, 1 logged on, ...).
  int getGlobalState() const { return globalState_; }
  void setGlobalState(int s) { globalState_ = s; }
  HubSql_Handle *getGlobalPathHdl() { return &globalPath_; }

  // Server path and node id as texts (the hub's server path unit builds and clears them).
  void setServerPathText(const char *path, const char *nodeId);
  void clearServerPathText();

  // The hub takes the lists (LinkedLists of malloc'd strings, owning them) and deletes them.
  void setQueryUserList(LinkedList *list);
  void setUpdateUserList(LinkedList *list);
  LinkedList *getQueryUserList() const { return queryUsers_; }
  LinkedList *getUpdateUserList() const { return updateUsers_; }

  // The user's access level: WSQL_ACCESS_QUERY, WSQL_ACCESS_UPDATE or WSQL_ACCESS_NONE. With
  // neither list every user (even none) may update.
  int verifyUser(const char *user);

  // The caches (nodes, applications, situations, templates) and the standing node-status query;
  // created on first use by the cache unit, destroyed with the hub.
  WSQL_HubCaches *getCaches() const { return caches_; }
  void setCaches(WSQL_HubCaches *caches) { caches_ = caches; }

 private:
  char *nexName_ = nullptr;
  char *serviceName_ = nullptr;
  char *aliasName_ = nullptr;
  void *httpService_ = nullptr;
  pthread_t threadId_{};
  bool threadStarted_ = false;
  char *serverPath_ = nullptr;  // guarded by lock_
  char *nodeId_ = nullptr;      // guarded by lock_
  int validate_ = 0;
  int nexVersion_ = 0;
  int nexBuild_ = 0;
  uint32_t flags_ = 0;
  int globalState_ = 0;                   // guarded by lock_
  HubSql_Handle globalPath_{0, nullptr};  // guarded by lock_
  WSQL_Lock lock_;
  WSQL_HubCaches *caches_ = nullptr;
  LinkedList *queryUsers_ = nullptr;
  LinkedList *updateUsers_ = nullptr;
};

// Releases a hub's caches; supplied by the cache unit (the hub record does not know their types).
void WSQL_DestroyHubCaches(WSQL_HubCaches *caches);
