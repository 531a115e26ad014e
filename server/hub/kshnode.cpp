// The node status and application cache of a hub: node look-up and loading from the node-list
// table, the refresh of online letters with the standing node-status query, and the
// applications of each node.
#include "server/hub/kshnode.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "platform/ksh_settings.h"
#include "platform/ksh_hubsql.h"
#include "platform/ksh_metrics.h"
#include "platform/ksh_trace.h"
#include "common/kshrc.h"
#include "server/hub/kshdsr.h"
#include "server/hub/kshnodesrc.h"
#include "server/hub/kshhub.h"
#include "server/hub/kshpath.h"
#include "server/hub/kshsit.h"

// Answers node questions from memory and goes to the hub only for what is not yet known. A look-up
// passes from lookupCachedNode to lookupNode, which runs its SQL through WSQL_RunCacheQuery and
// gathers rows in a callback before it touches the cache. Changes are made under the cache lock,
// which WSQL_CacheGuard lets one thread enter again. Member and application arrays are filled
// first and then published through atomic pointers, so that request threads can walk them without
// that lock. HubNodeSource offers the result to the rest of the server, unless another source is
// installed.
KSH_TRACE_UNIT("kshnode");

namespace {

const char kNodeListSql[] = "SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = ";
const char kNodeStatusSql[] = "SELECT O4ONLINE,ORIGINNODE,PRODUCT FROM O4SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;";
const char kApplSql[] = "SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (";

// The caches whose lock this thread took last through WSQL_CacheGuard, or null. It lets a method
// that needs the lock call another that takes it too.
thread_local WSQL_HubCaches *tlHeldCaches = nullptr;

struct timespec realClock() {
  struct timespec t {};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}
std::atomic<WSQL_CacheClock> gClock{nullptr};

// Copies at most width characters of a column value and terminates.
void copyField(char *dst, int width, const char *src, int len) {
  // Null data or a negative length gives an empty text. dst needs room for width + 1 characters,
  // because a full column is still terminated.
  if (src == nullptr || len < 0) len = 0;
  int n = len < width ? len : width;
  if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
  dst[n] = '\0';
}

bool fitsNodeName(const char *name) {
  return name != nullptr && name[0] != '\0' && std::strlen(name) <= static_cast<size_t>(WSQL_NODE_NAME_WIDTH);
}

void destroyApplications(LinkedList *list) {
  if (!list) return;
  while (void *v = list->RemoveFirst()) delete static_cast<Application *>(v);
  delete list;
}

// ---- rows of the node-list table ----

struct NodeRows {
  // Members in the order the rows arrive; seen drops repeats, which can occur when one query reads
  // two node lists.
  std::vector<std::string> members;
  std::unordered_set<std::string> seen;
  std::string thrunode;
};

// Row callback for WSQL_RunCacheQuery: 0 asks for the next row, a negative value ends the reading
// without an error. A type of 'M' or blank marks a member, and a 'V' row names the through-node.
int collectNodeRow(void *ctx, const sqlda *row) {
  NodeRows *rows = static_cast<NodeRows *>(ctx);
  std::string node = WSQL_CacheColumn(row, 0);
  std::string type = WSQL_CacheColumn(row, 1);
  char kind = type.empty() ? ' ' : type[0];
  if (kind == 'M' || kind == ' ') {
    // A member whose name does not fit a node name is not a node this cache can hold: it is
    // left out rather than cut into the name of another node.
    if (node.empty() || node.size() > static_cast<size_t>(WSQL_NODE_NAME_WIDTH)) {
      KSH_TRC(KSH_TRC_DETAIL, "Node list member %.64s refused: name longer than %d", node.c_str(),
              WSQL_NODE_NAME_WIDTH);
      return 0;
    }
    if (rows->seen.insert(node).second) rows->members.push_back(node);
    return 0;
  }
  // A through-node name that is too long is ignored; lookupNode then falls back to the node's own
  // name.
  if (kind == 'V' && node.size() <= static_cast<size_t>(WSQL_NODE_NAME_WIDTH)) rows->thrunode = node;
  return -1;  // the rows after the first of another type are not read
}

// ---- rows of the application table ----

int collectApplRow(void *ctx, const sqlda *row) {
  LinkedList *list = static_cast<LinkedList *>(ctx);
  if (row->sqld < 4) return HUBSQL_UNKNOWN_COLUMN;
  const sqlvar *v = row->sqlvar;
  Application *a = new (std::nothrow) Application(v[0].sqldata, v[0].sqllen, v[1].sqldata, v[1].sqllen, v[2].sqldata,
                                                  v[2].sqllen, v[3].sqldata, v[3].sqllen);
  if (a == nullptr) return KSH_NOMEM;
  // The list owns only what it has accepted, so a refused entry must be freed here.
  if (list->AppendEntry(a) != 0) {
    delete a;
    return KSH_NOMEM;
  }
  return 0;
}

}  // namespace

// ---- clock, quoting, queries ------------------------------------------------------------------

void WSQL_SetCacheClock(WSQL_CacheClock clock) { gClock.store(clock); }

struct timespec WSQL_CacheNow() {
  WSQL_CacheClock c = gClock.load();
  return c ? c() : realClock();
}

// Appends text as a quoted SQL literal and doubles each quote inside it, so a name cannot end the
// literal early: a"b becomes "a""b". A null text gives an empty literal.
void WSQL_AppendQuoted(std::string *sql, const char *text) {
  sql->push_back('"');
  for (const char *p = text; p && *p; ++p) {
    if (*p == '"') sql->push_back('"');
    sql->push_back(*p);
  }
  sql->push_back('"');
}

// Returns a column without its padding: a 32-character column holding "NODE1" and 27 blanks yields
// 5 characters, which makes it comparable with cached names. A missing column, null data or a
// length of zero or less all yield an empty string, so callers cannot tell these cases apart.
std::string WSQL_CacheColumn(const sqlda *row, int column) {
  if (row == nullptr || column < 0 || column >= row->sqld) return std::string();
  const sqlvar &v = row->sqlvar[column];
  if (v.sqldata == nullptr || v.sqllen <= 0) return std::string();
  size_t n = static_cast<size_t>(v.sqllen);
  // The reported length may exceed the buffer; the text is cut to the capacity before the trimming
  // reads its last character.
  if (v.capacity > 0 && n > static_cast<size_t>(v.capacity)) n = static_cast<size_t>(v.capacity);
  while (n > 0 && (v.sqldata[n - 1] == ' ' || v.sqldata[n - 1] == '\0')) --n;
  return std::string(v.sqldata, n);
}

// Runs one query over the hub's shared path from login to drop. The callback steers it: 0
// continues, a negative value stops with success, a positive value stops and becomes the result.
// started stays false if login, create or open failed, so a caller can tell a query that never ran
// from one that broke off.
int WSQL_RunCacheQuery(WSQL_Hub *hub, const char *sql, WSQL_CacheRowFn onRow, void *ctx, bool *started) {
  if (started) *started = false;
  DS_SQLSelect sel(hub, sql);
  sel.useGlobalPath();
  int rc = sel.login(0);
  if (rc == 0) rc = sel.create(0, nullptr);
  if (rc == 0) rc = sel.open();
  if (rc != 0) {
    KSH_TRC(KSH_TRC_DETAIL, "Cache query for hub %s did not start, st=%d: %s", hub->getAliasName(), rc, sql);
    return rc;
  }
  if (started) *started = true;
  // The result comes from the fetches and the callback; what close and drop return does not
  // replace it.
  int st = 0;
  for (;;) {
    st = sel.fetch();
    if (st == HUBSQL_NO_MORE_ROWS) {
      st = 0;
      break;
    }
    if (st != 0) break;
    int r = onRow(ctx, sel.getOutputSQLDA());
    if (r < 0) break;
    if (r > 0) {
      st = r;
      break;
    }
  }
  (void)sel.close();
  (void)sel.drop();
  return st;
}

// ---- Application ------------------------------------------------------------------------------

Application::Application(const char *name, int nameLen, const char *version, int versionLen, const char *level,
                         int levelLen, const char *timestamp, int timestampLen) {
  copyField(applName_, WSQL_APPL_NAME_WIDTH, name, nameLen);
  // The name ends at its first blank, because lookupNodeAppl compares whole strings and column
  // padding would make each comparison fail.
  if (char *blank = std::strchr(applName_, ' ')) *blank = '\0';
  copyField(version_, WSQL_APPL_VERSION_WIDTH, version, versionLen);
  copyField(level_, WSQL_APPL_LEVEL_WIDTH, level, levelLen);
  copyField(timestamp_, WSQL_APPL_TIMESTAMP_WIDTH, timestamp, timestampLen);
}

Application::~Application() = default;

// ---- Node -------------------------------------------------------------------------------------

Node::Node(const char *name) {
  copyField(name_, WSQL_NODE_NAME_WIDTH, name, name ? static_cast<int>(std::strlen(name)) : 0);
  thrunode_[0] = '\0';
}

// appls_ and members_ are only arrays of pointers. The applications are freed through applList_,
// while member nodes belong to the hub's cache, which deletes them from its own list.
Node::~Node() {
  delete appls_.load();
  destroyApplications(applList_.load());
  delete nodeList_.load();
  delete members_.load();
}

void Node::setThrunode(const char *text) {
  copyField(thrunode_, WSQL_NODE_NAME_WIDTH, text, text ? static_cast<int>(std::strlen(text)) : 0);
}

void Node::setOnline(const char *text) {
  // A null or empty text keeps the letter known so far. Relaxed order is enough, since the letter
  // stands alone and publishes no other data.
  if (text && text[0]) online_.store(text[0], std::memory_order_relaxed);
}

void Node::addNodeList(LinkedList *list) {
  // The first list stays for the node's life, so a reader holding the member array never sees it
  // replaced.
  if (nodeList_.load() != nullptr || list == nullptr) return;
  std::vector<Node *> *members = new (std::nothrow) std::vector<Node *>();
  if (members) {
    LinkedListIter it(list);
    while (void *v = it.Next()) members->push_back(static_cast<Node *>(v));
  }
  nodeList_.store(list, std::memory_order_release);
  // The release store comes after the array is filled; a reader that acquires the pointer
  // therefore sees its whole content.
  members_.store(members, std::memory_order_release);
}

// Loads the node's applications once; a later call returns 0 without a query. An empty answer also
// returns 0 but leaves the node without a list, so 0 does not prove that applications are known.
// The caller holds the cache lock, which keeps two loads from running together.
int Node::getNodeAppls(WSQL_Hub *hub) {
  if (getApplList() != nullptr) return 0;
  std::string sql = kApplSql;
  WSQL_AppendQuoted(&sql, name_);
  sql += ")";
  // The list is made whole before it is published: readers walk it without the cache lock.
  LinkedList *list = new (std::nothrow) LinkedList();
  if (list == nullptr) return KSH_NOMEM;
  bool started = false;
  int st = WSQL_RunCacheQuery(hub, sql.c_str(), collectApplRow, list, &started);
  if (!started) {
    KSH_TRC_ERR("Unable to Create Application query at %.32s. %d", name_, st);
  } else if (st != 0) {
    KSH_TRC_ERR("Application query Open Error. %d at node %s", st, name_);
  }
  if (st == 0 && list->NumEntries() > 0) {
    std::vector<Application *> *appls = new (std::nothrow) std::vector<Application *>();
    if (appls == nullptr) {
      destroyApplications(list);
      return KSH_NOMEM;
    }
    {
      LinkedListIter it(list);
      while (void *v = it.Next()) appls->push_back(static_cast<Application *>(v));
    }
    // The array is published before the list, because a list that is present is taken as the sign
    // that loading is finished.
    appls_.store(appls, std::memory_order_release);
    applList_.store(list, std::memory_order_release);
  } else {
    // No rows: the node keeps no list and is asked again at the next refresh that finds it online.
    destroyApplications(list);
  }
  return st;
}

// Finds an application by its exact name, case included. Null means either that it is absent or
// that the node's applications have not been loaded; only the trace tells the two apart.
Application *Node::lookupNodeAppl(const char *applName) const {
  // Many request threads ask at once: the fixed array needs no lock.
  const std::vector<Application *> *appls = appls_.load(std::memory_order_acquire);
  const void *list = appls;
  Application *found = nullptr;
  if (appls && applName)
    for (Application *a : *appls)
      if (std::strcmp(a->getApplName(), applName) == 0) {
        found = a;
        break;
      }
  if (KSH_TraceOn(&ksh_trace_unit_, KSH_TRC_STEP)) {
    int wl = applName ? static_cast<int>(strnlen(applName, WSQL_APPL_NAME_WIDTH)) : 0;
    if (list == nullptr)
      KSH_TracePrint(&ksh_trace_unit_, KSH_TRC_STEP, "Appl list not initialized yet from Node: %.*s Appl %.*s Not Found",
                     WSQL_NODE_NAME_WIDTH, name_, wl, applName ? applName : "");
    else if (found)
      KSH_TracePrint(&ksh_trace_unit_, KSH_TRC_STEP, "Appl %.*s found at Node: %.*s", WSQL_APPL_NAME_WIDTH,
                     found->getApplName(), WSQL_NODE_NAME_WIDTH, name_);
    else
      KSH_TracePrint(&ksh_trace_unit_, KSH_TRC_STEP, "Appl %.*s Not Found at Node: %.*s", wl, applName ? applName : "",
                     WSQL_NODE_NAME_WIDTH, name_);
  }
  return found;
}

// ---- the hub's caches -------------------------------------------------------------------------

WSQL_HubCaches::WSQL_HubCaches() {
  refreshSeconds = KSH_SettingLong("KSH_NODE_REFRESH_SECONDS");
}

WSQL_HubCaches::~WSQL_HubCaches() {
  // Statements torn down here belong to a hub going away: their failures are not reported.
  WSQL_PathStatusMute mute;
  delete nodeStatusRequest;
  nodeStatusRequest = nullptr;
  WSQL_DestroySitCaches(this);
  if (nodes) {
    while (void *v = nodes->RemoveFirst()) delete static_cast<Node *>(v);
    delete nodes;
  }
}

// Creates the caches on first use without a lock. Two threads may both build a set; installCaches
// accepts one, and the loser deletes its own and returns the winner's. Null means that memory ran
// out.
WSQL_HubCaches *WSQL_GetHubCaches(WSQL_Hub *hub) {
  if (WSQL_HubCaches *c = hub->getCaches()) return c;
  WSQL_HubCaches *c = new (std::nothrow) WSQL_HubCaches();
  if (c == nullptr) return nullptr;
  if (!hub->installCaches(c)) {
    delete c;  // another thread was first
    return hub->getCaches();
  }
  return c;
}

void WSQL_DestroyHubCaches(WSQL_HubCaches *caches) {
  WSQL_PathStatusMute mute;
  delete caches;
}

bool WSQL_HubCachesPathLost(WSQL_HubCaches *caches) {
  // Only flags are touched here, since the caller holds the hub's lock and the query may be in use
  // under the cache lock. The next refresh that is due discards it.
  caches->statusRequestStale.store(true);
  return caches->hasStatusRequest.load();
}

// Takes the cache lock unless this thread's current guard already holds it. In that case, as with
// null caches, taken_ stays false and the destructor leaves the lock to the outer guard.
WSQL_CacheGuard::WSQL_CacheGuard(WSQL_HubCaches *caches) : caches_(caches), previous_(tlHeldCaches) {
  if (caches_ == nullptr || tlHeldCaches == caches_) return;
  caches_->getCacheLock()->get();
  taken_ = true;
  tlHeldCaches = caches_;
}

WSQL_CacheGuard::~WSQL_CacheGuard() {
  if (!taken_) return;
  tlHeldCaches = previous_;
  caches_->getCacheLock()->release();
}

// ---- look-ups ---------------------------------------------------------------------------------

namespace {

// The cached node of that name (cache lock held), or null.
Node *findCached(WSQL_HubCaches *c, const char *name) {
  auto it = c->nodeIndex.find(name);
  return it == c->nodeIndex.end() ? nullptr : it->second;
}

// The cache's node list (cache lock held), made on first use; null when memory is short.
LinkedList *nodeList(WSQL_HubCaches *c) {
  if (c->nodes == nullptr) c->nodes = new (std::nothrow) LinkedList(static_cast<WSQL_Lock *>(nullptr), nullptr);
  return c->nodes;
}

// Appends to the owning list before the index, so a failure leaves the cache unchanged and the
// caller still owns the node. The caller must have made the list with nodeList and checked that
// the name is not cached, as emplace would keep the older entry.
int addToCache(WSQL_HubCaches *c, Node *node) {
  if (c->nodes->AppendEntry(node) != 0) return KSH_NOMEM;
  c->nodeIndex.emplace(node->getName(), node);
  return 0;
}

}  // namespace

// Serves a loaded node from the cache and leaves the rest to lookupNode. The lock is held across
// any query, so threads asking for the same new node load it once and the later ones find it
// cached.
Node *WSQL_Hub::lookupCachedNode(const char *name) {
  if (!fitsNodeName(name)) {
    KSH_TRC(KSH_TRC_DETAIL, "Node name %.64s refused for hub %s: longer than %d", name ? name : "(null)",
            getAliasName(), WSQL_NODE_NAME_WIDTH);
    return nullptr;
  }
  WSQL_HubCaches *c = WSQL_GetHubCaches(this);
  if (c == nullptr) return nullptr;
  WSQL_CacheGuard guard(c);
  if (nodeList(c) == nullptr) return nullptr;
  if (!c->allNexLoaded) {
    // Until "*ALL_NEX" could be read, every look-up tries again: its members are the managing
    // servers, each its own through-node.
    Node *all = findCached(c, WSQL_ALL_NEX);
    // An entry that exists only as a member of another list is not enough here, because its own
    // members have not been read.
    if (all == nullptr || !all->isLoaded()) all = lookupNode(WSQL_ALL_NEX);
    if (all != nullptr) {
      // A member already loaded keeps its through-node: callers read it without the cache lock.
      if (const std::vector<Node *> *m = all->getMembers())
        for (Node *member : *m) {
          if (member->isLoaded()) continue;
          member->setThrunode(member->getName());
          member->setLoaded();
        }
      // Set after one successful read, even if it brought no members; a failed read leaves it
      // false.
      c->allNexLoaded = true;
    }
  }
  Node *node = findCached(c, name);
  // A node known only as a member of a list is read by its own name once: its through-node
  // (and members) come from its own rows.
  if (node != nullptr && node->isLoaded()) return node;
  return lookupNode(name);
}

// Reads all rows first and changes the cache only if the query succeeded. An existing entry is
// completed in place rather than replaced, since other lists and callers may already point to it.
// A name without rows still becomes a loaded node that is its own through-node.
Node *WSQL_Hub::lookupNode(const char *name) {
  if (!fitsNodeName(name)) return nullptr;
  WSQL_HubCaches *c = WSQL_GetHubCaches(this);
  if (c == nullptr) return nullptr;
  WSQL_CacheGuard guard(c);
  if (nodeList(c) == nullptr) return nullptr;
  std::string sql = kNodeListSql;
  WSQL_AppendQuoted(&sql, name);
  if (std::strcmp(name, WSQL_ALL_NEX) == 0) {
    sql += " OR NODELIST = ";
    WSQL_AppendQuoted(&sql, WSQL_HUB_LIST);
  }
  NodeRows rows;
  bool started = false;
  int st = WSQL_RunCacheQuery(this, sql.c_str(), collectNodeRow, &rows, &started);
  if (!started || st != 0) {
    // Nothing is cached: the node counts as unknown and is asked for again next time.
    KSH_TRC(KSH_TRC_DETAIL, "Node %s of hub %s not loaded, st=%d", name, getAliasName(), st);
    return nullptr;
  }
  Node *node = findCached(c, name);
  bool isNew = node == nullptr;
  if (isNew) {
    node = new (std::nothrow) Node(name);
    if (node == nullptr) return nullptr;
  }
  // Set once and then left alone, because callers read this text without the cache lock.
  if (node->getThrunode()[0] == '\0') node->setThrunode(rows.thrunode.empty() ? name : rows.thrunode.c_str());
  if (isNew && addToCache(c, node) != 0) {
    delete node;
    return nullptr;
  }
  // Members are attached only the first time; a later load of the same node leaves its list as it
  // is.
  if (!rows.members.empty() && node->getNodeList() == nullptr) {
    LinkedList *list = new (std::nothrow) LinkedList();
    if (list != nullptr) {
      for (const std::string &m : rows.members) {
        Node *member = findCached(c, m.c_str());
        // A member not seen before is cached by name only and stays unloaded until it is looked up
        // itself. If memory runs short it is left out, and the list is that much shorter.
        if (member == nullptr) {
          member = new (std::nothrow) Node(m.c_str());
          if (member == nullptr) continue;
          if (addToCache(c, member) != 0) {
            delete member;
            continue;
          }
        }
        if (list->AppendEntry(member) != 0) continue;
      }
      node->addNodeList(list);
    }
  }
  // Marked last, when through-node and members are in place, so that lookupCachedNode does not
  // return a half-filled node.
  node->setLoaded();
  KSH_TRC(KSH_TRC_DETAIL, "Node %s of hub %s loaded: thrunode %s, %d members", name, getAliasName(),
          node->getThrunode(), static_cast<int>(rows.members.size()));
  return node;
}

// Brings the members' online letters up to date with one query per hub that is kept between calls
// and merely opened again. An unknown list, one without members and one refreshed recently all
// return 0 without running the status query.
int WSQL_Hub::refreshCachedNodeStatus(const char *listName) {
  WSQL_HubCaches *c = WSQL_GetHubCaches(this);
  if (c == nullptr) return KSH_NOMEM;
  WSQL_CacheGuard guard(c);
  Node *list = lookupCachedNode(listName);
  if (list == nullptr) return 0;
  struct timespec now = WSQL_CacheNow();
  // The comparison is strict: with an interval of 120 seconds and a last refresh at second 1000, a
  // call at 1120 does nothing and one at 1121 runs.
  if (!(now.tv_sec > list->getRefreshTime().tv_sec + c->refreshSeconds)) return 0;
  const std::vector<Node *> *members = list->getMembers();
  if (members == nullptr || members->empty()) return 0;
  // Set before the query, so that a failed refresh is not repeated within the interval.
  list->setRefreshTime(now);
  KSH_MetricsNodeRefresh();

  // Reading and clearing are one step, so a path loss reported after this point stays flagged for
  // the next refresh.
  bool stale = c->statusRequestStale.exchange(false);
  if (c->nodeStatusRequest != nullptr && (stale || c->nodeStatusRequest->CurrentState() != DS_SQLRequest::Created)) {
    // The standing query ran on a shared path that the hub has dropped since, or a failed open
    // dropped its request: it could never be opened again, so it is made anew.
    WSQL_PathStatusMute mute;
    delete c->nodeStatusRequest;
    c->nodeStatusRequest = nullptr;
    c->hasStatusRequest.store(false);
  }
  if (c->nodeStatusRequest == nullptr) {
    DS_SQLSelect *q = new (std::nothrow) DS_SQLSelect(this, kNodeStatusSql);
    if (q == nullptr) return KSH_NOMEM;
    q->useGlobalPath();
    int st = q->login(0);
    if (st == 0) st = q->create(0, nullptr);
    // The query is stored in the caches only once login and create have succeeded; until then it
    // belongs to this method, which deletes it on failure.
    if (st != 0) {
      KSH_TRC_ERR("Unable to Create NodeStatus query %s %s. status %d", getAliasName(), getNEXName(), st);
      delete q;
      return st;
    }
    c->nodeStatusRequest = q;
    c->hasStatusRequest.store(true);
  }
  DS_SQLSelect *q = c->nodeStatusRequest;
  // Fills the two markers of kNodeStatusSql, counted from 0, before each open.
  int st = q->setInputValue(0, "EM", 2);
  if (st == 0) st = q->setInputValue(1, "SM", 2);
  if (st != 0) {
    KSH_TRC_ERR("NodeStatus query Set Input Error. %d node %s", st, listName);
    return st;
  }
  st = q->open();
  if (st != 0) {
    KSH_TRC_ERR("NodeStatus query Open Error. %d node %s", st, listName);
    return st;
  }
  // An index of this list's members, so each row costs one hash look-up instead of a walk. Rows
  // for nodes outside the list are skipped.
  std::unordered_map<std::string, Node *> byName;
  byName.reserve(members->size());
  for (Node *m : *members) byName.emplace(m->getName(), m);
  while ((st = q->fetch()) == 0) {
    const sqlda *out = q->getOutputSQLDA();
    // A row needs both columns and a name of at most 32 characters. Otherwise the refresh ends
    // with KSH_NOTFOUND, and members already handled keep their new letters.
    if (out == nullptr || out->sqld < 2 || out->sqlvar[1].sqllen > WSQL_NODE_NAME_WIDTH) {
      if (out != nullptr && out->sqld >= 2 && KSH_TraceOn(&ksh_trace_unit_, KSH_TRC_STEP)) {
        st = KSH_NOTFOUND;
        KSH_TracePrint(&ksh_trace_unit_, KSH_TRC_STEP, "NodeStatus Node Name incorrect length=%d s/b 32. status=%d",
                       out->sqlvar[1].sqllen, st);
      } else {
        st = KSH_NOTFOUND;
        KSH_TRC_ERR("NodeStatus query SQLDA error. %d", st);
      }
      break;
    }
    std::string origin = WSQL_CacheColumn(out, 1);
    auto it = byName.find(origin);
    if (it == byName.end()) continue;
    Node *member = it->second;
    std::string online = WSQL_CacheColumn(out, 0);
    // Applications are loaded when a member without a list reports 'Y'. A failure is only traced:
    // the online letter is still stored, and the load is tried again at a later refresh.
    if (member->getApplList() == nullptr && !online.empty() && online[0] == 'Y') {
      int ast = member->getNodeAppls(this);
      if (ast != 0) KSH_TRC_ERR("Application query error. %d at %.32s", ast, member->getName());
    }
    member->setOnline(online.c_str());
    member->setRefreshTime(now);
    KSH_TRC(KSH_TRC_STEP, "Node %s Online=%.1s", member->getName(), online.c_str());
  }
  // Running out of rows is the normal end and counts as success; another fetch status is returned
  // after the close.
  if (st == HUBSQL_NO_MORE_ROWS) st = 0;
  (void)q->close();  // stays created for the next refresh
  return st;
}

// ---- the node cache as SQL generation and the row writer see it -------------------------------

namespace {

// Adapts the hub's cache to WSQL_NodeSource. A null hub is treated as one that knows no nodes:
// lookup and members return false, refresh returns 0.
class HubNodeSource : public WSQL_NodeSource {
 public:
  bool lookup(WSQL_Hub *hub, const char *name, WSQL_NodeInfo *out) override {
    Node *n = hub ? hub->lookupCachedNode(name) : nullptr;
    if (n == nullptr) return false;
    out->name = n->getName();
    out->thrunode = n->getThrunode();
    out->online = n->getOnline();
    return true;
  }
  int refresh(WSQL_Hub *hub, const char *listName) override {
    return hub ? hub->refreshCachedNodeStatus(listName) : 0;
  }
  // Fills out with one entry per member, in list order. When the list is unknown or empty it
  // returns false and leaves out untouched. hasAppl is also false when appl is null or the
  // member's applications are not loaded, so a refresh should come first where that matters.
  bool members(WSQL_Hub *hub, const char *listName, const char *appl, std::vector<WSQL_NodeMember> *out) override {
    Node *list = hub ? hub->lookupCachedNode(listName) : nullptr;
    const std::vector<Node *> *members = list ? list->getMembers() : nullptr;
    if (members == nullptr || members->empty()) return false;
    out->clear();
    out->reserve(members->size());
    for (Node *m : *members) {
      WSQL_NodeMember member;
      member.name = m->getName();
      member.online = m->getOnline();
      member.hasAppl = appl != nullptr && m->lookupNodeAppl(appl) != nullptr;
      out->push_back(std::move(member));
    }
    return true;
  }
};

HubNodeSource gHubNodeSource;
// Null stands for the built-in source, so WSQL_GetNodeSource never returns null and installing
// null restores the default.
std::atomic<WSQL_NodeSource *> gNodeSource{nullptr};

}  // namespace

WSQL_NodeSource *WSQL_GetNodeSource() {
  WSQL_NodeSource *s = gNodeSource.load();
  return s ? s : &gHubNodeSource;
}

void WSQL_SetNodeSource(WSQL_NodeSource *source) { gNodeSource.store(source); }
