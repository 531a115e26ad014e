// The hub record.
#include "server/hub/kshhub.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ksh_trace.h"

// Builds a hub's names, guards its server path and node id, and works out access levels from the
// user lists. The two texts change by swap under textLock_ and leave only as copies, so a reader
// keeps nothing that a lost connection could free. The user lists are read without a lock, so they
// must be in place before other threads can reach the hub.
KSH_TRACE_UNIT("kshhub");

namespace {

char *dupString(const char *s) {
  if (s == nullptr) s = "";
  size_t n = std::strlen(s);
  char *out = static_cast<char *>(std::malloc(n + 1));
  if (out) std::memcpy(out, s, n + 1);
  return out;
}

bool onList(LinkedList *list, const char *user) {
  LinkedListIter it(list);
  while (void *v = it.Next())
    if (std::strcmp(static_cast<const char *>(v), user) == 0) return true;
  return false;
}

}  // namespace

WSQL_Hub::WSQL_Hub(const char *nexName, const char *serviceName, const char *aliasName, const char *suffix) {
  if (suffix != nullptr) {
    // The 3 extra bytes are the two brackets and the terminator: "HUB" with suffix "A" gives 3 + 1
    // + 3 = 7, just enough for "HUB[A]".
    size_t n = std::strlen(nexName ? nexName : "") + std::strlen(suffix) + 3;
    nexName_ = static_cast<char *>(std::malloc(n));
    if (nexName_) std::snprintf(nexName_, n, "%s[%s]", nexName ? nexName : "", suffix);
  } else {
    nexName_ = dupString(nexName);
  }
  serviceName_ = dupString(serviceName);
  if (serviceName_)
    for (char *p = serviceName_; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  aliasName_ = dupString(aliasName);
}

WSQL_Hub::~WSQL_Hub() {
  KSH_TRC(KSH_TRC_FLOW, "Destroy hub %s", aliasName_ ? aliasName_ : "");
  // The guard ends with the destructor's body, before the members are destroyed, so lock_ is
  // released while it still exists.
  WSQL_LockGuard guard(&lock_);
  if (caches_) WSQL_DestroyHubCaches(caches_);
  caches_ = nullptr;
  releaseSharedPath();
  std::free(nexName_);
  std::free(serviceName_);
  std::free(aliasName_);
  delete queryUsers_;
  delete updateUsers_;
}

std::string WSQL_Hub::getNodeID() const {
  WSQL_LockGuard guard(&textLock_);
  return nodeId_;
}

std::string WSQL_Hub::getServerPath() const {
  WSQL_LockGuard guard(&textLock_);
  return serverPath_;
}

bool WSQL_Hub::hasServerPath() const {
  WSQL_LockGuard guard(&textLock_);
  return !serverPath_.empty();
}

void WSQL_Hub::setServerPathText(const char *path, const char *nodeId) {
  // Declared before the guard, so the new texts are allocated before the lock is taken and the old
  // ones freed after it is released.
  std::string p(path ? path : ""), n(nodeId ? nodeId : "");
  WSQL_LockGuard guard(&textLock_);
  serverPath_.swap(p);
  nodeId_.swap(n);
}

void WSQL_Hub::forgetServerPath() {
  std::string old;
  WSQL_LockGuard guard(&textLock_);
  serverPath_.swap(old);
}

void WSQL_Hub::clearServerPathText() {
  std::string oldPath, oldNode;
  WSQL_LockGuard guard(&textLock_);
  serverPath_.swap(oldPath);
  nodeId_.swap(oldNode);
}

void WSQL_Hub::setQueryUserList(LinkedList *list) {
  delete queryUsers_;
  queryUsers_ = list;
}

void WSQL_Hub::setUpdateUserList(LinkedList *list) {
  delete updateUsers_;
  updateUsers_ = list;
}

int WSQL_Hub::verifyUser(const char *user) {
  if (queryUsers_ == nullptr && updateUsers_ == nullptr) return WSQL_ACCESS_UPDATE;
  if (user == nullptr) return WSQL_ACCESS_NONE;
  // The update list is asked first, so a user on both lists gets update access.
  if (updateUsers_ && onList(updateUsers_, user)) return WSQL_ACCESS_UPDATE;
  if (queryUsers_ && onList(queryUsers_, user)) return WSQL_ACCESS_QUERY;
  return WSQL_ACCESS_NONE;
}
