// The node status and application cache of a hub. A hub knows its managed systems (nodes) and
// the node lists that group them; requests that target "*ALL_NEX" become an AT list of the
// online nodes that have the table's application, and a request for one managed system is
// routed through the node that reaches it (its through-node). Nodes are read from the hub's
// node-list table on first demand and kept for the life of the hub; their online letters are
// refreshed from the hub's node-status table at most once per refresh interval; the
// applications of a node are loaded when it is first seen online.
//
// Lock: every operation that reads or changes the node cache, the situation and template caches
// (kshsit.h) or the standing node-status query runs under the hub's cache lock (one per hub, in
// WSQL_HubCaches). It is not the hub's lock: the cache's own queries log on through the hub SQL
// access, which takes the hub's lock. A thread that holds the cache lock may call the public
// look-ups again (template loading looks nodes up): they do not take it a second time.
//
// What callers may read without the lock: a Node returned by WSQL_Hub::lookupCachedNode keeps
// its name, through-node and member list for the life of the hub; its online letter changes
// with each refresh (read it with getOnline); its application list, once there, never changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/kshlst.h"

class WSQL_Hub;
class DS_SQLSelect;

// Node-list names and widths.
#define WSQL_ALL_NEX "*ALL_NEX"
#define WSQL_HUB_LIST "*HUB"
enum : int {
  WSQL_NODE_NAME_WIDTH = 32,
  WSQL_APPL_NAME_WIDTH = 8,
  WSQL_APPL_VERSION_WIDTH = 10,
  WSQL_APPL_LEVEL_WIDTH = 2,
  WSQL_APPL_TIMESTAMP_WIDTH = 16,
  WSQL_NODE_REFRESH_SECONDS = 120,  // default of the setting KSH_NODE_REFRESH_SECONDS
};

// One application installed at a node: NUL-terminated copies of the result columns, each cut
// to its width (the name also at its first blank).
class Application {
 public:
  Application(const char *name, int nameLen, const char *version, int versionLen, const char *level, int levelLen,
              const char *timestamp, int timestampLen);
  virtual ~Application();
  Application(const Application &) = delete;
  Application &operator=(const Application &) = delete;

  const char *getApplName() const { return applName_; }
  const char *getVersion() const { return version_; }
  const char *getLevel() const { return level_; }
  const char *getTimestamp() const { return timestamp_; }

 private:
  char applName_[WSQL_APPL_NAME_WIDTH + 1];
  char version_[WSQL_APPL_VERSION_WIDTH + 1];
  char level_[WSQL_APPL_LEVEL_WIDTH + 1];
  char timestamp_[WSQL_APPL_TIMESTAMP_WIDTH + 1];
};

// A managed system, a managing server, or a node list (a node with members).
class Node {
 public:
  // Copies the name (the caller checks that it fits WSQL_NODE_NAME_WIDTH; a longer one is cut).
  explicit Node(const char *name);
  // Destroys the applications and the member list object (not the members: they belong to the
  // hub's cache).
  virtual ~Node();
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;

  const char *getName() const { return name_; }
  // The node through which this node is reached; empty until known.
  const char *getThrunode() const { return thrunode_; }
  void setThrunode(const char *text);
  // The status letter of the last refresh ('Y' online, 'N' offline), 0 before the first.
  char getOnline() const { return online_.load(std::memory_order_relaxed); }
  bool isOnline() const { return getOnline() == 'Y'; }
  // Copies exactly one character (none from a null or empty text).
  void setOnline(const char *text);
  const struct timespec &getRefreshTime() const { return refreshTime_; }
  void setRefreshTime(const struct timespec &t) { refreshTime_ = t; }
  // Members, when this node is a node list (null otherwise). The list object belongs to the node.
  LinkedList *getNodeList() const { return nodeList_.load(std::memory_order_acquire); }
  // Sets the member list (once; the node takes it).
  void addNodeList(LinkedList *list);
  // The same members as a fixed array, for walks by many threads at once without the list's
  // lock (null when the node has no members). Never changes once set.
  const std::vector<Node *> *getMembers() const { return members_.load(std::memory_order_acquire); }
  // Applications installed at the node; null until the first successful load. Never changes
  // once set.
  LinkedList *getApplList() const { return applList_.load(std::memory_order_acquire); }

  // Loads the application list from the hub unless the node has one: 0, or the failed step's
  // status. The caller holds the hub's cache lock.
  [[nodiscard]] int getNodeAppls(WSQL_Hub *hub);
  // The application of that name (exact comparison) at this node, or null (also without list).
  Application *lookupNodeAppl(const char *applName) const;

  // Whether the node's own row set was read from the hub (a node first seen as a member of a
  // list is read when it is looked up by its name). Cache lock.
  bool isLoaded() const { return loaded_; }
  void setLoaded() { loaded_ = true; }

 private:
  char name_[WSQL_NODE_NAME_WIDTH + 1];
  char thrunode_[WSQL_NODE_NAME_WIDTH + 1];
  std::atomic<char> online_{0};
  struct timespec refreshTime_ {};
  std::atomic<LinkedList *> nodeList_{nullptr};
  std::atomic<const std::vector<Node *> *> members_{nullptr};
  std::atomic<LinkedList *> applList_{nullptr};
  std::atomic<const std::vector<Application *> *> appls_{nullptr};  // the same, for lock-free look-ups
  bool loaded_ = false;
};

// Everything a hub caches, with the cache lock. Created on first use (WSQL_GetHubCaches) and
// destroyed with the hub (WSQL_DestroyHubCaches).
class WSQL_HubCaches {
 public:
  WSQL_HubCaches();
  ~WSQL_HubCaches();
  WSQL_HubCaches(const WSQL_HubCaches &) = delete;
  WSQL_HubCaches &operator=(const WSQL_HubCaches &) = delete;

  WSQL_Lock *getCacheLock() { return &cacheLock_; }

  // ---- guarded by the cache lock ----
  LinkedList *nodes = nullptr;        // every Node of the hub, each name once (owned here)
  std::unordered_map<std::string, Node *> nodeIndex;  // the same nodes by name
  bool allNexLoaded = false;          // "*ALL_NEX" was read and its members are their own through-nodes
  DS_SQLSelect *nodeStatusRequest = nullptr;  // the standing node-status query
  LinkedList *situations = nullptr;   // Situation (kshsit.h), owned here
  LinkedList *templates = nullptr;    // SitTemplate, owned here
  long refreshSeconds = WSQL_NODE_REFRESH_SECONDS;
  // Count of cache queries that failed (did not start or broke off); a situation whose loading
  // saw one is not cached, so that a passing hub failure is not remembered as "no templates".
  unsigned loadFailures = 0;

  // Set under the hub's lock when its shared path is dropped: the standing query belongs to the
  // old path and is discarded at the next refresh.
  std::atomic<bool> statusRequestStale{false};
  std::atomic<bool> hasStatusRequest{false};

 private:
  WSQL_Lock cacheLock_;
};

// The hub's caches, created when it has none (never null unless out of memory).
WSQL_HubCaches *WSQL_GetHubCaches(WSQL_Hub *hub);

// Holds a hub's cache lock for a scope; a thread that already holds it (the template loading
// that looks nodes up) does not take it again.
class WSQL_CacheGuard {
 public:
  explicit WSQL_CacheGuard(WSQL_HubCaches *caches);
  ~WSQL_CacheGuard();
  WSQL_CacheGuard(const WSQL_CacheGuard &) = delete;
  WSQL_CacheGuard &operator=(const WSQL_CacheGuard &) = delete;

 private:
  WSQL_HubCaches *caches_;
  WSQL_HubCaches *previous_;
  bool taken_ = false;
};

// The clock of the refresh interval (seconds and nanoseconds of the wall clock); tests install
// their own, null restores the real one.
typedef struct timespec (*WSQL_CacheClock)();
void WSQL_SetCacheClock(WSQL_CacheClock clock);
struct timespec WSQL_CacheNow();

// Writes text between double quote characters, a quote inside doubled (the hub dialect's form),
// so that a name never changes what a statement does.
void WSQL_AppendQuoted(std::string *sql, const char *text);
// Runs one query of the caches on the hub's shared path and hands each row to onRow (the output
// description with the row in its data areas); onRow returns 0 to go on, a negative value to
// stop early (the rows read count as all), a positive value to stop with that result. 0 when the
// rows were read (none is fine), else the failed step's status; *started (when not null) tells
// whether the statement was opened.
struct sqlda;
typedef int (*WSQL_CacheRowFn)(void *ctx, const sqlda *row);
[[nodiscard]] int WSQL_RunCacheQuery(WSQL_Hub *hub, const char *sql, WSQL_CacheRowFn onRow, void *ctx,
                                     bool *started);
// One column of a row: its data and current length with trailing blanks removed (0 for a
// missing column).
std::string WSQL_CacheColumn(const sqlda *row, int column);
