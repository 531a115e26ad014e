// The hub SQL client over the hub engine. Every object behind a handle (look-up, path, statement,
// request, cursor) lives in one handle table under a tag; a handle is valid while its entry exists
// with the same tag, and each call holds a reference to its object for as long as it runs, so that
// a handle destroyed by another thread meanwhile never leaves a call with a dangling object.
// Asynchronous opens run on a small pool of worker threads that call the request's exit.
#include "platform/ksh_hubsql.h"

#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/hubeng/hubengine.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_trace.h"

// Turns client calls into work on the hub engine, in a fixed order: a path is created, a statement
// compiled on it, a request and its cursor made from both, and then the request is opened, fetched
// from, closed and dropped. Each step looks up the handles of the steps before it and takes shared
// references to what they name, so later objects keep earlier ones alive. An open runs either on
// the caller's thread or, when the request has an exit, on a worker. The request's mutex and its
// pending flag make fetch, close and drop wait for an open still under way.
KSH_TRACE_UNIT("hubsql");

namespace {

struct StatusText {
  int32_t status;
  const char *text;
};
// HubSql_StatusText searches this table from the top. A status without a row reads as "unknown
// status", unless HubSql_IsLostConnection claims it.
const StatusText kStatusTexts[] = {
    {HUBSQL_OK, "success"},
    {HUBSQL_INVALID_HANDLE, "invalid handle"},
    {HUBSQL_HUB_NOT_FOUND, "hub not found"},
    {HUBSQL_NOT_NLS, "the hub is not national-language capable"},
    {HUBSQL_LOST_CONNECT, "lost connection: the hub database cannot be reached"},
    {HUBSQL_LOST_DROPPED, "lost connection: the connection to the hub database broke"},
    {HUBSQL_LOST_FILE, "lost connection: the hub database file vanished or is not a database"},
    {HUBSQL_NO_MORE_ROWS, "no more rows"},
    {HUBSQL_LOGON_REFUSED, "logon refused"},
    {HUBSQL_SYNTAX_ERROR, "statement outside the hub dialect"},
    {HUBSQL_UNKNOWN_TABLE, "unknown table"},
    {HUBSQL_UNKNOWN_COLUMN, "unknown column"},
    {HUBSQL_DATABASE_ERROR, "the hub database rejected the statement"},
    {HUBSQL_BAD_STATE, "operation out of order"},
    {HUBSQL_NO_MEMORY, "no memory"},
    {HUBSQL_BAD_VALUE, "value does not fit its column or marker"},
    {HUBSQL_NOT_ALLOWED, "statement not allowed on this table"},
    {HUBSQL_BAD_ARGUMENT, "argument out of range"},
    {HUBSQL_BUSY, "every connection to the hub database is busy"},
    {HUBSQL_LOGON_BUSY, "too many logons are waiting for their password check"},
};

// find and remove compare the kind before they hand out an object, which is what makes the static
// casts to the concrete type valid. A path handle passed where a cursor is wanted is therefore
// rejected, not miscast.
enum class Kind : uint8_t { Lookup = 1, Path, Statement, Request, Cursor };

struct Obj {
  explicit Obj(Kind k) : kind(k) {}
  virtual ~Obj() = default;
  const Kind kind;
};

struct LookupObj : Obj {
  LookupObj() : Obj(Kind::Lookup) {}
};

// Apart from attrs, the fields are filled before the handle is added to the table and not changed
// afterwards, so calls on several threads read them without taking mu.
struct PathObj : Obj {
  PathObj() : Obj(Kind::Path) {}
  std::shared_ptr<HubDatabase> db;
  bool validating = false;
  HubActor actor;  // who logged on (set once at creation)
  // The masked form of the URI, kept for trace lines so that they need not mask it again.
  std::string uriShown;
  std::mutex mu;  // guards attrs
  std::map<int32_t, int32_t> attrs;  // attributes set on this path (9, 10, ...)
};

// The reference to the path keeps its database object in being after HubSql_DestroyPath, for as
// long as the statement exists. The plan is const and shared with every request made from the
// statement.
struct StatementObj : Obj {
  StatementObj() : Obj(Kind::Statement) {}
  std::shared_ptr<PathObj> path;
  std::shared_ptr<const HubPlan> plan;
};

struct RequestObj : Obj {
  RequestObj() : Obj(Kind::Request) {}
  // The run is closed first because it was opened with input and fetches into output, which are
  // freed next.
  ~RequestObj() override {
    run.close();
    HubEng_FreeSqlda(input);
    HubEng_FreeSqlda(output);
  }
  // Own references to path and plan let a request go on working after the path and statement
  // handles it was made from are destroyed.
  std::shared_ptr<PathObj> path;
  std::shared_ptr<const HubPlan> plan;
  // Both descriptions are handed to callers as raw pointers and freed in the destructor, so a
  // caller's pointer must not be used once the request is dropped.
  sqlda *input = nullptr;
  sqlda *output = nullptr;
  bool async = false;
  HubSql_Exit exit{};
  // A handle, not a reference: the cursor object already holds a shared reference to the request,
  // and one in the other direction would form a cycle that keeps both alive for good.
  HubSql_Handle cursor{};

  std::mutex mu;  // guards run and everything below
  std::condition_variable cv;
  HubRun run;
  bool pending = false;      // an asynchronous open is queued or running
  // Kept after a failed open so that HubSql_Fetch can report why there are no rows. For an
  // asynchronous open it is the place where a later call finds the outcome.
  int32_t openStatus = 0;    // outcome of the last open
  bool dropped = false;      // no exit may be called any more
  bool inExit = false;       // a worker is calling the exit
  // Has a meaning only while inExit is true; implDropRequest compares it with its own thread.
  std::thread::id exitThread;
};

struct CursorObj : Obj {
  CursorObj() : Obj(Kind::Cursor) {}
  std::shared_ptr<RequestObj> req;
};

struct Entry {
  uint16_t tag;
  std::shared_ptr<Obj> obj;
};

// The handle table, split into shards by object address so that requests on different threads
// rarely meet on one lock. Each shard counts its removals: a thread's cached look-up (below) is
// used only while no handle of its shard was removed since the look-up was made.
struct HandleShard {
  std::mutex mu;
  std::unordered_map<void *, Entry> map;
  std::atomic<uint64_t> removals{0};
};
// The shard is chosen by remainder, so the number can change without touching other code.
const size_t kHandleShards = 64;
struct Handles {
  HandleShard shards[kHandleShards];
  std::atomic<uint16_t> next{0};
};
Handles &handles() {
  static Handles *h = new Handles;  // lives for the process: worker threads may still use it at exit
  return *h;
}
// The result must depend on the address alone, since add, find and remove have to arrive at the
// same shard. Heap addresses share their low bits through alignment, so the shift and the
// multiplication spread the differences upwards, and bits 40 to 45 of the product then pick one of
// the 64 shards.
HandleShard &shardOf(const void *object) {
  uintptr_t a = reinterpret_cast<uintptr_t>(object);
  a ^= a >> 17;
  a *= 0x9E3779B97F4A7C15ull;
  return handles().shards[(a >> 40) % kHandleShards];
}

// Gives the object a tag and enters it in its shard; the table then owns one reference. Tag 0
// means "no handle" elsewhere, so the wrap skips it: with the counter at 65535 the sum 65536
// becomes 0 as 16 bits, the loop runs again, and the next tag is 1.
HubSql_Handle add(const std::shared_ptr<Obj> &obj) {
  uint16_t tag;
  do {
    tag = static_cast<uint16_t>(handles().next.fetch_add(1, std::memory_order_relaxed) + 1);
  } while (tag == 0);
  HandleShard &h = shardOf(obj.get());
  std::lock_guard<std::mutex> lk(h.mu);
  h.map[obj.get()] = Entry{tag, obj};
  return HubSql_Handle{tag, obj.get()};
}

// The last handle this thread looked up: a fetch loop then validates its cursor without the
// shard's lock. The cached reference keeps the object alive like the table's own.
struct LastLookup {
  void *object = nullptr;
  uint16_t tag = 0;
  uint64_t removals = ~uint64_t{0};
  std::shared_ptr<Obj> obj;
};
thread_local LastLookup tLast;

// Returns a counted reference, or null for an empty, unknown, outdated or wrong-kind handle. The
// cached look-up serves only while the shard's removal count is unchanged: if it was cached at 7
// and another thread removes any handle of that shard, the count is 8, so the next call takes the
// lock, checks the table and caches again with 8.
template <class T>
std::shared_ptr<T> find(HubSql_Handle hd, Kind kind) {
  if (hd.object == nullptr || hd.tag == 0) return nullptr;
  HandleShard &h = shardOf(hd.object);
  uint64_t removals = h.removals.load(std::memory_order_acquire);
  if (tLast.object == hd.object && tLast.tag == hd.tag && tLast.removals == removals && tLast.obj &&
      tLast.obj->kind == kind) {
    return std::static_pointer_cast<T>(tLast.obj);
  }
  std::shared_ptr<Obj> found;
  {
    std::lock_guard<std::mutex> lk(h.mu);
    auto it = h.map.find(hd.object);
    // The tag is needed because a new object can be placed at the address of a freed one. An old
    // handle with tag 5 then meets an entry with tag 9 and is refused.
    if (it == h.map.end() || it->second.tag != hd.tag || it->second.obj->kind != kind) return nullptr;
    found = it->second.obj;
    removals = h.removals.load(std::memory_order_acquire);  // stable while the lock is held
  }
  // Replacing the cached reference may release the last one to the previous object and run its
  // destructor, so this is done after the shard's lock is gone.
  tLast.object = hd.object;
  tLast.tag = hd.tag;
  tLast.removals = removals;
  tLast.obj = found;
  return std::static_pointer_cast<T>(found);
}

// Removes the handle; the object ends when its last user lets go (outside the shard's lock).
std::shared_ptr<Obj> remove(HubSql_Handle hd, Kind kind) {
  std::shared_ptr<Obj> obj;
  if (hd.object == nullptr || hd.tag == 0) return obj;
  HandleShard &h = shardOf(hd.object);
  std::lock_guard<std::mutex> lk(h.mu);
  auto it = h.map.find(hd.object);
  if (it == h.map.end() || it->second.tag != hd.tag || it->second.obj->kind != kind) return obj;
  obj = std::move(it->second.obj);
  h.map.erase(it);
  // Counting under the lock, together with the erase, makes look-ups that any thread cached for
  // this shard go back to the table. Without it a cached handle would still be accepted after its
  // removal.
  h.removals.fetch_add(1, std::memory_order_acq_rel);
  // This thread's cached reference is given up so that it does not prolong the object's life; obj
  // still holds one for the caller.
  if (tLast.object == hd.object) tLast.obj.reset();
  return obj;
}

// ---------------------------------------------------------------------------------------------
// The logon of the server itself: the default logon block carries a per-process secret in its
// address field and empty user and password. Only a block left exactly as given is that logon.

struct Secret {
  char address[16];
};
const Secret &secret() {
  static Secret s;
  static std::once_flag once;
  std::call_once(once, [] {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (sodium_init() < 0) {
      std::memset(s.address, 'x', sizeof s.address);
      return;
    }
    std::memcpy(s.address, "int:", 4);
    // The 12 characters after "int:" are drawn evenly from the 62 in kChars; the "- 1" leaves out
    // its terminating NUL. The array is filled to its end without a terminator, so it is to be
    // compared and copied by size, not as a string.
    for (size_t i = 4; i < sizeof s.address; i++) s.address[i] = kChars[randombytes_uniform(sizeof kChars - 1)];
  });
  return s;
}

// A user id or a password of even one character makes this an ordinary logon, whatever the address
// field holds. The comparison takes the same time wherever the bytes differ. The logon's address
// field must not be longer than the secret's 16 bytes, or the read would run past them.
bool isServerLogon(const HubSql_Logon *l) {
  return l->userid[0] == '\0' && l->password[0] == '\0' &&
         sodium_memcmp(l->address, secret().address, sizeof l->address) == 0;
}

// Reads a fixed-size field that need not be NUL-terminated: the copy stops at the first NUL or
// after n bytes. With trimBlanks "SAM  " becomes "SAM"; without it trailing blanks stay, as they
// may belong to a password.
std::string field(const char *f, size_t n, bool trimBlanks) {
  size_t len = 0;
  while (len < n && f[len] != '\0') len++;
  std::string s(f, len);
  if (trimBlanks) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Server path texts

// The database URI a server path names: the socket address of a remote hub, or the host's own
// hub database. False for a text of no known form.
bool pathUri(const char *serverPath, std::string *uri, bool *local) {
  std::string p = serverPath ? serverPath : "";
  const std::string kSocket = "NCS:{SOCKET=";
  size_t s = p.find(kSocket);
  // The socket form is looked for anywhere in the text and goes before the local form:
  // "NCS:{SOCKET=abc}" gives "abc". An unclosed brace or an empty socket fails here and does not
  // fall through to the local form.
  if (s != std::string::npos) {
    size_t start = s + kSocket.size();
    size_t end = p.find('}', start);
    if (end == std::string::npos || end == start) return false;
    *uri = p.substr(start, end - start);
    *local = false;
    return true;
  }
  // The local form must stand at the start, after blanks at most. What follows the brace is not
  // read; the database comes from the host's own setting.
  size_t first = p.find_first_not_of(' ');
  if (first != std::string::npos && p.compare(first, 7, "QV/DS:{") == 0) {
    *uri = KSH_SettingString("KSH_HUB_DB");
    *local = true;
    return true;
  }
  return false;
}

// Exactly these four spellings switch validation on. Any other text, such as "Yes" or "true",
// leaves it off.
bool localHubValidates() {
  std::string v = KSH_SettingString("KSH_HUB_VALIDATE");
  return v == "YES" || v == "yes" || v == "Y" || v == "1";
}

// Cuts to the capacity and terminates within it: "HUB01X" with a capacity of 5 becomes "HUB0". A
// null buffer or a capacity of 0 is left alone, so callers may leave out an output.
void copyOut(const std::string &s, char *out, size_t cap) {
  if (out == nullptr || cap == 0) return;
  size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

// ---------------------------------------------------------------------------------------------
// Workers of asynchronous opens

struct Workers {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<RequestObj>> queue;
  // Worker threads do not end, so this count only grows. It and idle are read and changed under
  // mu.
  int threads = 0;
  int idle = 0;
};
const int kMaxWorkers = 8;

Workers &workers() {
  static Workers *w = new Workers;  // lives for the process
  return *w;
}

// Runs one queued open with the request's mutex held, records the outcome, then calls the exit
// without the mutex. The order lets the exit itself fetch from the cursor, since by then pending
// is false and the mutex is free.
void runAsync(const std::shared_ptr<RequestObj> &req) {
  int32_t st;
  bool callExit = false;
  {
    std::unique_lock<std::mutex> lk(req->mu);
    // A request dropped while still in the queue is not opened and its exit is not called, but
    // pending must still be cleared below, because the drop is waiting for that.
    if (req->dropped) {
      st = HUBSQL_BAD_STATE;
    } else {
      std::string err;
      st = req->run.open(req->path->db, req->plan, req->input, req->path->actor, &err);
      if (st != 0) KSH_TRC_ERR("Asynchronous open failed: status %d %s", st, err.c_str());
      callExit = !req->dropped;
    }
    req->openStatus = st;
    req->pending = false;
    if (callExit) {
      // Set in the same locked section that clears pending. Otherwise a drop could see neither
      // flag between the two and return while the exit was about to be called.
      req->inExit = true;
      req->exitThread = std::this_thread::get_id();
    }
    req->cv.notify_all();
  }
  if (!callExit) return;
  KSH_TRC(KSH_TRC_STEP, "Calling the exit of request %p with status %d", static_cast<void *>(req.get()), st);
  req->exit.fn(req->exit.arg, st);
  // The exit may have dropped the request, but the reference in req keeps the object alive for
  // this last update, which wakes a drop waiting on another thread.
  std::lock_guard<std::mutex> lk(req->mu);
  req->inExit = false;
  req->cv.notify_all();
}

void workerLoop() {
  Workers &w = workers();
  for (;;) {
    // Declared inside the loop so that the worker lets go of a finished request before it waits
    // for the next one.
    std::shared_ptr<RequestObj> req;
    {
      std::unique_lock<std::mutex> lk(w.mu);
      w.idle++;
      w.cv.wait(lk, [&] { return !w.queue.empty(); });
      w.idle--;
      req = std::move(w.queue.front());
      w.queue.pop_front();
    }
    runAsync(req);
  }
}

// Queues the request and starts another worker when none is waiting and fewer than 8 exist. With 8
// opens running, a ninth stays queued until a worker comes free. A new worker cannot touch the
// queue before this function releases the lock, and it then finds the entry without needing a
// wake-up.
int32_t enqueue(const std::shared_ptr<RequestObj> &req) {
  Workers &w = workers();
  std::lock_guard<std::mutex> lk(w.mu);
  w.queue.push_back(req);
  if (w.idle == 0 && w.threads < kMaxWorkers) {
    try {
      std::thread(workerLoop).detach();
      w.threads++;
    } catch (...) {
      // Failing to start a thread matters only when there is no worker at all; otherwise an
      // existing one will reach the request. The entry taken back is the one just pushed, as the
      // lock was held throughout.
      if (w.threads == 0) {
        w.queue.pop_back();
        return HUBSQL_NO_MEMORY;
      }
    }
  }
  w.cv.notify_one();
  return 0;
}

// Waits until no asynchronous open is pending (the caller holds req->mu).
void waitIdle(std::unique_lock<std::mutex> &lk, RequestObj &req) {
  // The wait releases the request's mutex, which the worker needs in order to run the open and
  // clear pending.
  req.cv.wait(lk, [&] { return !req.pending; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const char *HubSql_StatusText(int32_t status) {
  for (const StatusText &s : kStatusTexts) {
    if (s.status == status) return s.text;
  }
  if (HubSql_IsLostConnection(status)) return "lost connection to the hub";
  return "unknown status";
}

// Accepts a handle of any kind, unlike find, and leaves the thread's cached look-up as it is.
bool HubSql_IsValid(HubSql_Handle h) {
  if (h.object == nullptr || h.tag == 0) return false;
  HandleShard &hs = shardOf(h.object);
  if (tLast.object == h.object && tLast.tag == h.tag && tLast.obj &&
      tLast.removals == hs.removals.load(std::memory_order_acquire)) {
    return true;
  }
  std::lock_guard<std::mutex> lk(hs.mu);
  auto it = hs.map.find(h.object);
  return it != hs.map.end() && it->second.tag == h.tag;
}

static int32_t implLookupHub(uint32_t kind, const char *hubName, int32_t *matchCount, char *nodeName, size_t nodeCap,
                      char *address, size_t addrCap, HubSql_Handle *lookup) {
  // The count and the handle are cleared before any check, so a failed call leaves them empty. The
  // name and address buffers are written only on success.
  if (matchCount) *matchCount = 0;
  if (lookup) *lookup = HubSql_Handle{0, nullptr};
  if (kind != HUBSQL_LOOKUP_HUB || hubName == nullptr) return HUBSQL_BAD_ARGUMENT;
  std::string name = hubName;
  std::string bare = name;
  size_t br = bare.find('[');
  // A bracketed suffix is cut off for matching: "HUB[A]" gives the bare name "HUB". A name without
  // a closing bracket at its end stays whole.
  if (br != std::string::npos && !bare.empty() && bare.back() == ']') bare = bare.substr(0, br);
  std::string file = KSH_SettingString("KSH_HUB_DIRECTORY");
  std::ifstream in(file);
  std::string line, node, uri;
  int count = 0;
  // A directory that cannot be opened counts as an empty one, which leaves the host's own hub name
  // as the only possible match.
  while (in && std::getline(in, line)) {
    size_t a = line.find_first_not_of(" \t\r");
    if (a == std::string::npos || line[a] == '#') continue;
    std::string words[3];
    size_t pos = a;
    int n = 0;
    // Splits off the first three words; anything after them is ignored. When a word reaches the
    // end of the line, pos moves to the line's size, so the next search finds nothing and n stays
    // below 3.
    for (; n < 3; n++) {
      size_t b = line.find_first_not_of(" \t\r", pos);
      if (b == std::string::npos) break;
      size_t e = line.find_first_of(" \t\r", b);
      words[n] = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
      pos = e == std::string::npos ? line.size() : e;
    }
    if (n < 3) {
      KSH_TRC_ERR("Hub directory %s: line without NEX name, node id and database: %.60s", file.c_str(),
                  KSH_MaskSecrets(line).c_str());
      // One malformed line is traced and passed over, so that the other hubs in the directory can
      // still be found.
      continue;
    }
    std::string entry = words[0], entryBare = entry;
    size_t eb = entryBare.find('[');
    if (eb != std::string::npos && entryBare.back() == ']') entryBare = entryBare.substr(0, eb);
    // A suffix may be missing on either side, but two different suffixes do not match: "HUB[A]"
    // finds an entry "HUB", and "HUB" finds "HUB[A]", while "HUB[A]" does not find "HUB[B]".
    if (entry == name || entry == bare || entryBare == name) {
      // Later matches raise the count only; node and database come from the first matching line,
      // so the order of the directory matters.
      if (count++ == 0) {
        node = words[1];
        uri = words[2];
      }
    }
  }
  // The host's own hub answers to its NEX name even when the directory does not list it.
  std::string localNex = KSH_SettingString("KSH_NEX_NAME");
  // Tried only without a match, so an entry in the directory takes precedence over the host's own
  // settings.
  if (count == 0 && (name == localNex || bare == localNex)) {
    count = 1;
    node = localNex;
    uri = KSH_SettingString("KSH_HUB_DB");
  }
  if (count == 0) {
    KSH_TRC(KSH_TRC_DETAIL, "Hub %s not found in the hub directory %s", hubName, file.c_str());
    return HUBSQL_HUB_NOT_FOUND;
  }
  if (matchCount) *matchCount = count;
  copyOut(node, nodeName, nodeCap);
  copyOut(uri, address, addrCap);
  auto obj = std::make_shared<LookupObj>();
  HubSql_Handle h = add(obj);
  // A caller that passes no place for the handle could not release it, so it is removed at once
  // instead of staying in the table.
  if (lookup) {
    *lookup = h;
  } else {
    (void)remove(h, Kind::Lookup);
  }
  KSH_TRC(KSH_TRC_DETAIL, "Hub %s found: node %s at %s", hubName, node.c_str(), HubEng_MaskUri(uri).c_str());
  return 0;
}

int32_t HubSql_DestroyLookup(HubSql_Handle lookup) {
  return remove(lookup, Kind::Lookup) ? 0 : HUBSQL_INVALID_HANDLE;
}

// Produces the block that isServerLogon recognises. A caller that then fills in a user id or
// password turns it into an ordinary logon.
void HubSql_DefaultLogon(HubSql_Logon *out) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->address, secret().address, sizeof out->address);
}

static int32_t implCreatePath(const char *serverPath, const HubSql_Logon *logon, HubSql_Handle *path) {
  if (path) *path = HubSql_Handle{0, nullptr};
  if (path == nullptr || logon == nullptr) return HUBSQL_BAD_ARGUMENT;
  std::string uri;
  bool local = false;
  if (!pathUri(serverPath, &uri, &local)) {
    KSH_TRC_ERR("Server path of no known form: %.200s", serverPath ? serverPath : "(null)");
    return HUBSQL_HUB_NOT_FOUND;
  }
  std::string err;
  std::shared_ptr<HubDatabase> db;
  // The database is obtained and checked before the logon is looked at, so an unreachable hub is
  // reported as such and not as a refused logon.
  int32_t st = HubEng_Database(uri, &db, &err);
  if (st == 0) st = HubEng_Check(db, &err);
  if (st != 0) {
    KSH_TRC_ERR("Path to %s failed: status %d (%s) %s", HubEng_MaskUri(uri).c_str(), st, HubSql_StatusText(st),
                err.c_str());
    return st;
  }
  // The setting of this host decides for its own hub; for a remote hub the engine answers from the
  // database object.
  bool validating = local ? localHubValidates() : HubEng_ValidatesBySetting(*db);
  std::string user;  // the validated user; none for the server's own logon
  if (validating && !isServerLogon(logon)) {
    user = field(logon->userid, sizeof logon->userid, true);
    std::string password = field(logon->password, sizeof logon->password, false);
    // A user id that is empty, or blank until trimmed, is refused without asking the engine.
    st = user.empty() ? HUBSQL_LOGON_REFUSED : HubEng_CheckLogon(db, user, password, &err);
    // Wipes this copy of the password before the status is tested, so that both the refused and
    // the accepted logon pass through it. The caller's logon block is not changed.
    sodium_memzero(&password[0], password.size());
    if (st != 0) {
      KSH_TRC_ERR("Logon of user '%s' to %s refused: status %d %s", user.c_str(), HubEng_MaskUri(uri).c_str(), st,
                  err.c_str());
      return st;
    }
  }
  // Everything is filled in before the object enters the table, because from then on other threads
  // may read these fields without a lock.
  auto p = std::make_shared<PathObj>();
  p->db = db;
  p->validating = validating;
  p->actor.validated = validating;
  p->actor.user = user;
  p->uriShown = HubEng_MaskUri(uri);
  *path = add(p);
  KSH_TRC(KSH_TRC_DETAIL, "Path to %s created (validating %d)", p->uriShown.c_str(), validating ? 1 : 0);
  return 0;
}

int32_t HubSql_DestroyPath(HubSql_Handle path) { return remove(path, Kind::Path) ? 0 : HUBSQL_INVALID_HANDLE; }

// The caller supplies the ids and gets the values in the same list. Attribute 112 is answered from
// the path's own validation state, then come values set on this path, and the engine answers the
// rest.
int32_t HubSql_GetPathAttributes(HubSql_Handle path, HubSql_AttrList *list) {
  auto p = find<PathObj>(path, Kind::Path);
  if (!p) return HUBSQL_INVALID_HANDLE;
  if (list == nullptr || list->count < 0 || list->count > HUBSQL_MAX_ATTRS) return HUBSQL_BAD_ARGUMENT;
  std::lock_guard<std::mutex> lk(p->mu);
  for (int32_t i = 0; i < list->count; i++) {
    int32_t id = list->attr[i].id;
    auto it = p->attrs.find(id);
    if (id == 112) {
      list->attr[i].value = p->validating ? 1 : 0;
    } else if (it != p->attrs.end()) {
      list->attr[i].value = it->second;
    } else {
      list->attr[i].value = HubEng_Attribute(*p->db, id);
    }
  }
  return 0;
}

int32_t HubSql_SetPathAttributes(HubSql_Handle path, const HubSql_AttrList *list) {
  auto p = find<PathObj>(path, Kind::Path);
  if (!p) return HUBSQL_INVALID_HANDLE;
  if (list == nullptr || list->count < 0 || list->count > HUBSQL_MAX_ATTRS) return HUBSQL_BAD_ARGUMENT;
  std::lock_guard<std::mutex> lk(p->mu);
  for (int32_t i = 0; i < list->count; i++) {
    // The hub's own facts are not the path's to change.
    if (list->attr[i].id == 112 || list->attr[i].id == 100 || list->attr[i].id == 110) return HUBSQL_BAD_ARGUMENT;
  }
  // Values are stored only after the whole list has passed the check above, so a refused list
  // changes nothing. If an id occurs twice, the later value stays.
  for (int32_t i = 0; i < list->count; i++) p->attrs[list->attr[i].id] = list->attr[i].value;
  return 0;
}

namespace {
// The last refusal of HubSql_PrepareStatement on this thread (HubSql_LastRefusal).
struct LastRefusal {
  int32_t status = 0;
  std::string reason;
};
// One per thread, so a refusal on one thread does not overwrite the text that another is still
// reading.
thread_local LastRefusal tRefusal;
}  // namespace

int32_t HubSql_LastRefusal(const char **reason) {
  // With no refusal recorded the caller gets an empty text, not a null pointer.
  if (reason != nullptr) *reason = tRefusal.reason.c_str();
  return tRefusal.status;
}

void HubSql_ForgetRefusal() {
  tRefusal.status = 0;
  tRefusal.reason.clear();
}

static int32_t implPrepareStatement(HubSql_Handle path, const char *sql, HubSql_Handle *statement) {
  // Forgetting comes before the argument checks, so a call that fails on a bad handle does not
  // leave an earlier reason behind. Only refusals by the engine's compiler are recorded further
  // down.
  HubSql_ForgetRefusal();
  if (statement) *statement = HubSql_Handle{0, nullptr};
  auto p = find<PathObj>(path, Kind::Path);
  if (!p) return HUBSQL_INVALID_HANDLE;
  if (sql == nullptr || statement == nullptr) return HUBSQL_BAD_ARGUMENT;
  std::string err;
  std::shared_ptr<const HubPlan> plan;
  int32_t st = HubEng_Compile(sql, std::strlen(sql), false, &plan, &err);
  if (st != 0) {
    KSH_TRC_ERR("Statement refused, status %d (%s): %s: ~%.512s~", st, HubSql_StatusText(st), err.c_str(), sql);
    tRefusal.status = st;
    tRefusal.reason = err;
    return st;
  }
  auto s = std::make_shared<StatementObj>();
  s->path = p;
  s->plan = plan;
  *statement = add(s);
  return 0;
}

// An unknown handle is ignored. Requests already made from the statement keep their own reference
// to the plan and are not affected.
void HubSql_DestroyStatement(HubSql_Handle statement) { (void)remove(statement, Kind::Statement); }

static int32_t implCreateRequest(HubSql_Handle path, int32_t kind, const HubSql_Exit *exit, HubSql_Handle statement,
                          HubSql_Handle *request, HubSql_Handle *cursor) {
  if (request) *request = HubSql_Handle{0, nullptr};
  if (cursor) *cursor = HubSql_Handle{0, nullptr};
  auto p = find<PathObj>(path, Kind::Path);
  auto s = find<StatementObj>(statement, Kind::Statement);
  if (!p || !s) return HUBSQL_INVALID_HANDLE;
  if (kind != 0 || request == nullptr || cursor == nullptr || (exit != nullptr && exit->fn == nullptr)) {
    return HUBSQL_BAD_ARGUMENT;
  }
  auto r = std::make_shared<RequestObj>();
  r->path = p;
  r->plan = s->plan;
  r->input = HubEng_NewSqlda(s->plan->inputs);
  r->output = HubEng_NewSqlda(s->plan->outputs);
  // Nothing is in the handle table yet, so returning here is enough: r goes out of scope and its
  // destructor cleans up.
  if (r->input == nullptr || r->output == nullptr) return HUBSQL_NO_MEMORY;
  if (exit) {
    r->async = true;
    r->exit = *exit;
  }
  auto c = std::make_shared<CursorObj>();
  c->req = r;
  // The cursor is added first so that the request already knows its handle when it becomes
  // reachable; implDropRequest needs it to remove both.
  r->cursor = add(c);
  *request = add(r);
  *cursor = r->cursor;
  return 0;
}

int32_t HubSql_GetInputSQLDA(HubSql_Handle request, sqlda **input) {
  auto r = find<RequestObj>(request, Kind::Request);
  if (!r) return HUBSQL_INVALID_HANDLE;
  if (input == nullptr) return HUBSQL_BAD_ARGUMENT;
  *input = r->input;
  return 0;
}

int32_t HubSql_GetOutputSQLDA(HubSql_Handle cursor, sqlda **output) {
  auto c = find<CursorObj>(cursor, Kind::Cursor);
  if (!c) return HUBSQL_INVALID_HANDLE;
  if (output == nullptr) return HUBSQL_BAD_ARGUMENT;
  *output = c->req->output;
  return 0;
}

// Opens or reopens the request. An earlier asynchronous open is awaited and an earlier run closed
// first, so rows left unread are given up.
static int32_t implOpen(HubSql_Handle request, sqlda *input) {
  auto r = find<RequestObj>(request, Kind::Request);
  if (!r) return HUBSQL_INVALID_HANDLE;
  // Input values are read from the request's own description, so the argument may be null or that
  // very pointer, and no other.
  if (input != nullptr && input != r->input) return HUBSQL_BAD_ARGUMENT;
  std::unique_lock<std::mutex> lk(r->mu);
  waitIdle(lk, *r);
  r->run.close();
  if (r->async) {
    // Raised before the request is queued, so a fetch that follows at once waits for the worker
    // instead of finding the request not open.
    r->pending = true;
    r->openStatus = 0;
    // Released before enqueue takes the queue's mutex. The worker likewise lets go of the queue
    // before it locks a request, so the two are not held together and cannot deadlock.
    lk.unlock();
    int32_t st = enqueue(r);
    if (st != 0) {
      lk.lock();
      // No worker will clear the flag when queueing failed, so it is taken back here; calls
      // waiting for the open would otherwise not return.
      r->pending = false;
      r->cv.notify_all();
    }
    return st;
  }
  std::string err;
  int32_t st = r->run.open(r->path->db, r->plan, r->input, r->path->actor, &err);
  r->openStatus = st;
  if (st != 0) {
    KSH_TRC_ERR("Open on %s failed: status %d (%s) %s", r->path->uriShown.c_str(), st, HubSql_StatusText(st),
                err.c_str());
  }
  return st;
}

int32_t HubSql_Fetch(HubSql_Handle cursor, sqlda *output) {
  auto c = find<CursorObj>(cursor, Kind::Cursor);
  if (!c) return HUBSQL_INVALID_HANDLE;
  RequestObj &r = *c->req;
  if (output != nullptr && output != r.output) return HUBSQL_BAD_ARGUMENT;
  std::unique_lock<std::mutex> lk(r.mu);
  waitIdle(lk, r);
  // After a failed open each fetch repeats that open's status. With no failure on record, as
  // before the first open or after closing a successful one, the answer is HUBSQL_BAD_STATE.
  if (!r.run.isOpen()) return r.openStatus != 0 ? r.openStatus : HUBSQL_BAD_STATE;
  std::string err;
  int32_t st = r.run.fetch(r.output, &err);
  // Running out of rows is the normal end of a fetch loop and is returned without an error trace.
  if (st != 0 && st != HUBSQL_NO_MORE_ROWS) {
    KSH_TRC_ERR("Fetch on %s failed: status %d (%s) %s", r.path->uriShown.c_str(), st, HubSql_StatusText(st),
                err.c_str());
  }
  return st;
}

// Ends the run but keeps the request, its descriptions and its handles, so it can be opened again.
// It waits for a pending open but not for an exit to return, so the exit itself may call it.
static int32_t implClose(HubSql_Handle request) {
  auto r = find<RequestObj>(request, Kind::Request);
  if (!r) return HUBSQL_INVALID_HANDLE;
  std::unique_lock<std::mutex> lk(r->mu);
  waitIdle(lk, *r);
  r->run.close();
  return 0;
}

static int32_t implDropRequest(HubSql_Handle request) {
  // Removing the handles comes first: calls that start later are refused, a second drop gets
  // HUBSQL_INVALID_HANDLE, and calls already running keep their reference.
  auto obj = remove(request, Kind::Request);
  if (!obj) return HUBSQL_INVALID_HANDLE;
  auto r = std::static_pointer_cast<RequestObj>(obj);
  (void)remove(r->cursor, Kind::Cursor);
  std::unique_lock<std::mutex> lk(r->mu);
  // Set before the wait, so that a worker which has not yet started the open skips both it and the
  // exit.
  r->dropped = true;
  // A drop from inside the exit itself must not wait for the exit to return.
  bool fromExit = r->inExit && r->exitThread == std::this_thread::get_id();
  // After this wait no worker is still inside the exit, except when the exit itself is the caller,
  // so a caller on another thread may then release what the exit's argument refers to.
  r->cv.wait(lk, [&] { return !r->pending && (!r->inExit || fromExit); });
  r->run.close();
  return 0;
}

// The entries, with their flow trace lines.

int32_t HubSql_LookupHub(uint32_t kind, const char *hubName, int32_t *matchCount, char *nodeName, size_t nodeCap,
                         char *address, size_t addrCap, HubSql_Handle *lookup) {
  // The impl functions return from several places; wrapping each gives one exit line with the
  // final status. HubSql_Fetch, the attribute calls and the destroy calls have no such lines.
  KSH_TRC_ENTRY("HubSql_LookupHub");
  int32_t rc = implLookupHub(kind, hubName, matchCount, nodeName, nodeCap, address, addrCap, lookup);
  KSH_TRC_EXIT("HubSql_LookupHub", rc);
  return rc;
}

int32_t HubSql_CreatePath(const char *serverPath, const HubSql_Logon *logon, HubSql_Handle *path) {
  KSH_TRC_ENTRY("HubSql_CreatePath");
  int32_t rc = implCreatePath(serverPath, logon, path);
  KSH_TRC_EXIT("HubSql_CreatePath", rc);
  return rc;
}

int32_t HubSql_PrepareStatement(HubSql_Handle path, const char *sql, HubSql_Handle *statement) {
  KSH_TRC_ENTRY("HubSql_PrepareStatement");
  int32_t rc = implPrepareStatement(path, sql, statement);
  KSH_TRC_EXIT("HubSql_PrepareStatement", rc);
  return rc;
}

int32_t HubSql_CreateRequest(HubSql_Handle path, int32_t kind, const HubSql_Exit *exit, HubSql_Handle statement,
                             HubSql_Handle *request, HubSql_Handle *cursor) {
  KSH_TRC_ENTRY("HubSql_CreateRequest");
  int32_t rc = implCreateRequest(path, kind, exit, statement, request, cursor);
  KSH_TRC_EXIT("HubSql_CreateRequest", rc);
  return rc;
}

int32_t HubSql_Open(HubSql_Handle request, sqlda *input) {
  KSH_TRC_ENTRY("HubSql_Open");
  int32_t rc = implOpen(request, input);
  // For an asynchronous request a 0 here says only that the open was queued; its real outcome goes
  // to the exit.
  KSH_TRC_EXIT("HubSql_Open", rc);
  return rc;
}

int32_t HubSql_Close(HubSql_Handle request) {
  KSH_TRC_ENTRY("HubSql_Close");
  int32_t rc = implClose(request);
  KSH_TRC_EXIT("HubSql_Close", rc);
  return rc;
}

int32_t HubSql_DropRequest(HubSql_Handle request) {
  KSH_TRC_ENTRY("HubSql_DropRequest");
  // The time between the two trace lines includes the wait for a running open or exit.
  int32_t rc = implDropRequest(request);
  KSH_TRC_EXIT("HubSql_DropRequest", rc);
  return rc;
}
