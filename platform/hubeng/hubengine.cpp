// The hub engine (see hubengine.h): schema, databases with their connection pools, creation of
// the demo hub, logons, compilation of statements into plans and their execution. The SQL sent to
// a backend is written here from the statement tree: names come from the schema (never from the
// client's text) and every value is a bound parameter.
#include "platform/hubeng/hubengine.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "platform/ksh_settings.h"
#include "platform/ksh_sys.h"
#include "platform/ksh_trace.h"

KSH_TRACE_UNIT("hubeng");

#ifndef KSH_SOURCE_DIR
#define KSH_SOURCE_DIR "."
#endif

namespace {

const char kSettingsTable[] = "KSH_SETTINGS";
const char kUsersTable[] = "KSH_USERS";
const size_t kMaxIdle = 64;  // above the request threads that may hold one at once
// The cap counts the leased connections of one HubDatabase and is tested in lease() for PostgreSQL
// alone. A thread that meets it waits up to 10000 ms and then gets HUBSQL_BUSY.
const int kMaxPgConnections = 32;
const int kLeaseWaitMs = 10000;

// Path attributes of a new hub and the settings they are kept under.
struct AttrDefault {
  int32_t id;
  int32_t value;
};
// ensureCreated() stores these as settings named by id, for example ATTR.100 with the value 630.
// Later opens read the stored values, so a change here does not reach a hub that exists already.
const AttrDefault kAttrDefaults[] = {
    {100, 630},   // server version
    {110, 2026},  // server build
    {103, 630},   // dialect level
    {111, 1},     // SQL level
    {108, 1208},  // code page of texts (UTF-8)
    {11, 1},      // national-language texts
    {12, 1},      // national-language names
};

struct RoleByName {
  const char *full;
  HubTableRole role;
};
// Roles are tied to the full table name, and a table not listed keeps the default role. Renaming
// one of these in the schema file alone would silently drop its special treatment in
// runPlanOnConn().
const RoleByName kRoles[] = {
    {"O4SRV.UTCTIME", HubTableRole::Clock},         {"SYSTEM.SYSAPPLS", HubTableRole::PerNode},
    {"O4SRV.TSITSTSH", HubTableRole::StatusHistory}, {"O4SRV.CLACTLCL", HubTableRole::Command},
    {"O4SRV.CLACTRMT", HubTableRole::Command},       {"O4SRV.TOBJACCL", HubTableRole::AccessList},
    {"SYSTEM.SYSTABLES", HubTableRole::Catalog},
};

struct TypeByName {
  const char *name;
  int16_t type;
  int16_t fixedCap;  // 0: the size comes from (n)
};
const TypeByName kTypes[] = {
    {"CHAR", 452, 0},    {"VARCHAR", 448, 0},  {"NCHAR", 1022, 0},
    {"NVARCHAR", 1018, 0}, {"INTEGER", 496, 4}, {"SMALLINT", 500, 2},
};

// These two tests sort the column types into integers, texts padded with blanks and, by
// elimination, texts of varying length. Padding, trimming and byte order are chosen by them
// throughout the engine.
bool isIntType(int16_t t) { return t == 496 || t == 500; }
bool isFixedChar(int16_t t) { return t == 452 || t == 1022; }

// Blanks and NULs are both treated as padding, in any mixture at the end. Blanks inside the text
// stay, and a text of nothing but padding becomes empty.
std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Nothing is escaped, so the name must not contain a double quote. Schema names cannot, because
// the lexer lets only letters, digits and _ $ # @ into a name; the other names passed here are
// constants.
std::string quoteName(const std::string &n) { return "\"" + n + "\""; }

// Calls each(c) for every row left in c; 0 at the end, else the status that ended the walk.
template <class Each>
int32_t forEachRow(HubCursor *c, std::string *err, Each each) {
  for (;;) {
    bool row = false;
    int32_t st = c->next(&row, err);
    if (st != 0 || !row) return st;
    each(*c);
  }
}

// Texts must be UTF-8 without NUL characters: one backend would store what the other refuses.
bool validText(const std::string &s) {
  // Decodes one character per round: the lead byte gives the length and the first bits, and each
  // following byte adds six. C3 A9 starts with 3, becomes 3 * 64 + 41 = 233 and is accepted as a
  // two-byte character.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses encodings longer than needed (C0 80 would spell the NUL that the test above
    // rejects), code points beyond 0x10FFFF, and the surrogate range, which is not valid in UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// A strict decimal integer within [lo, hi].
bool parseInteger(const std::string &text, int64_t lo, int64_t hi, int64_t *out) {
  if (text.empty() || text.size() > 24) return false;
  const char *s = text.c_str();
  char *end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so it is reset first.
  // The test of end refuses a text with anything behind the digits: "12.5" stops at the dot.
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A type other than 500 gets the 32-bit range, so callers test isIntType() first.
void rangeOf(int16_t type, int64_t *lo, int64_t *hi) {
  if (type == 500) {
    *lo = INT16_MIN;
    *hi = INT16_MAX;
  } else {
    *lo = INT32_MIN;
    *hi = INT32_MAX;
  }
}

// ---------------------------------------------------------------------------------------------
// Schema

std::string dataDir() { return KSH_SettingString("KSH_HUB_DATA"); }

bool readFile(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

struct Schema {
  std::vector<HubTable> tables;  // product tables are followed by their history tables
  // Maps APPL.TABLE to an index in tables. History tables are not entered; they are reached
  // through the history pointer of their product table.
  std::unordered_map<std::string, size_t> byName;
  int32_t status = 0;
  std::string error;
};

int32_t buildSchema(Schema *sc) {
  std::string path = dataDir() + "/schema.sql";
  std::string text;
  if (!readFile(path, &text)) {
    sc->error = "cannot read the hub schema " + path;
    return HUBSQL_DATABASE_ERROR;
  }
  std::vector<HubTableDef> defs;
  std::string err;
  if (HubParseSchema(text.data(), text.size(), &defs, &err) != 0) {
    sc->error = "hub schema " + path + ": " + err;
    return HUBSQL_DATABASE_ERROR;
  }
  // Reserve so that history pointers stay valid.
  sc->tables.reserve(defs.size() * 2);
  std::set<std::string> backendNames;
  for (const HubTableDef &d : defs) {
    HubTable t;
    t.appl = d.appl;
    t.name = d.table;
    t.full = d.appl + "." + d.table;
    // The backend has one flat name space, so O4SRV.TNODELST is stored as O4SRV_TNODELST. Two
    // different tables can meet in one name, as A.B_C and A_B.C do, which is why backend names are
    // collected and compared below.
    t.backend = d.appl + "_" + d.table;
    t.kind = d.appl == "O4SRV" ? HubTableKind::Hub : d.appl == "SYSTEM" ? HubTableKind::System : HubTableKind::Product;
    for (const RoleByName &r : kRoles) {
      if (t.full == r.full) t.role = r.role;
    }
    for (const HubColumnDef &c : d.columns) {
      HubColumn col;
      col.name = c.name;
      const TypeByName *ty = nullptr;
      for (const TypeByName &k : kTypes) {
        if (c.type == k.name) ty = &k;
      }
      // A column is refused when its type is unknown, when its size is missing, out of range or
      // given for an integer, when its name is already taken in the table, or when it begins with
      // KSH_. That prefix is kept for the engine's own columns, such as KSH_SEQ and KSH_NODE. The
      // limit of 32000 keeps the size within the int16_t of cap.
      if (ty == nullptr || (ty->fixedCap == 0 && (c.size < 1 || c.size > 32000)) || (ty->fixedCap != 0 && c.size != 0) ||
          c.name.rfind("KSH_", 0) == 0 || t.find(c.name) >= 0) {
        sc->error = "hub schema: bad column " + t.full + "." + c.name;
        return HUBSQL_DATABASE_ERROR;
      }
      col.type = ty->type;
      col.cap = static_cast<int16_t>(ty->fixedCap ? ty->fixedCap : c.size);
      t.columns.push_back(col);
    }
    // A product table must have ORIGINNODE because its statements are narrowed to the reachable
    // systems by that column.
    if (sc->byName.count(t.full) || !backendNames.insert(t.backend).second ||
        (t.kind == HubTableKind::Product && t.find("ORIGINNODE") < 0)) {
      sc->error = "hub schema: bad table " + t.full;
      return HUBSQL_DATABASE_ERROR;
    }
    // The index is taken before the push, so it is the position the table is about to get.
    sc->byName[t.full] = sc->tables.size();
    sc->tables.push_back(t);
    if (t.kind == HubTableKind::Product) {
      // The copy is made while the history pointer is still unset, so a history table has no
      // history of its own.
      HubTable h = t;
      h.backend = t.backend + "_H";
      h.isHistory = true;
      HubColumn wt;
      wt.name = "WRITETIME";
      wt.type = 452;
      wt.cap = 16;
      // WRITETIME goes in front, so SELECT * with HISTORY() returns it first. Its 16 bytes are the
      // length of the texts timeStamp() makes.
      h.columns.insert(h.columns.begin(), wt);
      sc->tables.push_back(h);
      sc->tables[sc->tables.size() - 2].history = &sc->tables.back();
    }
  }
  return 0;
}

const Schema &schema() {
  static Schema sc;
  static std::once_flag once;
  // The schema is read once per process and the result is kept even when it is an error: a
  // corrected schema file takes effect after a restart. Plans and callers hold pointers into it,
  // which stay valid because it is not changed afterwards.
  std::call_once(once, [] {
    sc.status = buildSchema(&sc);
    if (sc.status != 0) KSH_TRC_ERR("%s", sc.error.c_str());
  });
  return sc;
}

// Exact comparison is enough because the parser folds names to upper case in statements and in the
// schema alike.
const HubTable *findTable(const std::string &appl, const std::string &name) {
  const Schema &sc = schema();
  auto it = sc.byName.find(appl + "." + name);
  return it == sc.byName.end() ? nullptr : &sc.tables[it->second];
}

// ---------------------------------------------------------------------------------------------
// Passwords

// Hashing is made costly on purpose. It runs on a small pool (KSH_LOGON_HASHES at once), and
// only KSH_LOGON_QUEUE logon checks may wait for it: a flood of wrong logons then holds at most
// that many request threads, and requests that need no hash (the shared path, logons already
// verified) keep their speed.
const unsigned long long kPwOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
// The memory is used by each hash that runs: two slots can take 32 MiB at once. Stored hashes
// carry their own parameters, so new limits apply to passwords set from then on.
const size_t kPwMem = 16u * 1024u * 1024u;

struct PwState {
  std::once_flag once;
  bool ok = false;
  // Drawn at random for this process, so the digests kept in verified mean nothing outside it.
  unsigned char key[crypto_generichash_KEYBYTES];
  // A hash of a random password, made once with the parameters of the users' hashes: an unknown
  // user is checked against it, so that it costs the same hash work as a known one.
  char dummy[crypto_pwhash_STRBYTES];
  std::mutex mu;   // guards slots, queue, running, waiting and verified
  int slots = 2;   // KSH_LOGON_HASHES
  int queue = 8;   // KSH_LOGON_QUEUE
  std::condition_variable cv;
  int running = 0;
  int waiting = 0;
  std::set<std::string> verified;  // keyed digests of (user, password, stored hash) that matched
};
PwState &pw() {
  static PwState *st = new PwState;  // lives for the process; worker threads may use it at exit
  // The settings are read before sodium_init(), and ok stays false when the library or the dummy
  // hash fails. HubEng_CheckLogon() then refuses everyone, and HubEng_SetUser() reports an error.
  std::call_once(st->once, [] {
    st->slots = static_cast<int>(KSH_SettingLong("KSH_LOGON_HASHES"));  // 1..64 by the table's range
    st->queue = static_cast<int>(KSH_SettingLong("KSH_LOGON_QUEUE"));   // 0..1024
    st->ok = sodium_init() >= 0;
    if (st->ok) randombytes_buf(st->key, sizeof st->key);
    if (st->ok) {
      // Nobody learns this password: it is wiped as soon as its hash exists. What matters is the
      // work that checking against the hash costs.
      unsigned char secret[32];
      randombytes_buf(secret, sizeof secret);
      st->ok = crypto_pwhash_str(st->dummy, reinterpret_cast<const char *>(secret), sizeof secret, kPwOps, kPwMem) == 0;
      sodium_memzero(secret, sizeof secret);
    }
  });
  return *st;
}

// The stored hash is part of the digest, so a changed password, which has a new hash, no longer
// matches what was remembered for the old one. No plain password is kept.
std::string cacheDigest(const std::string &user, const std::string &password, const std::string &hash) {
  PwState &p = pw();
  unsigned char out[32];
  crypto_generichash_state gs;
  crypto_generichash_init(&gs, p.key, sizeof p.key, sizeof out);
  // The zero byte marks where one field ends; without it user AB with password C and user A with
  // password BC would feed the same bytes.
  const unsigned char zero = 0;
  crypto_generichash_update(&gs, reinterpret_cast<const unsigned char *>(user.data()), user.size());
  crypto_generichash_update(&gs, &zero, 1);
  crypto_generichash_update(&gs, reinterpret_cast<const unsigned char *>(password.data()), password.size());
  crypto_generichash_update(&gs, &zero, 1);
  crypto_generichash_update(&gs, reinterpret_cast<const unsigned char *>(hash.data()), hash.size());
  crypto_generichash_final(&gs, out, sizeof out);
  return std::string(reinterpret_cast<char *>(out), sizeof out);
}

// One place in the hashing pool, held for its scope. A bounded slot (a logon check) is not
// taken when the pool is busy and its waiting line full: held() is then false at once.
class PwSlot {
 public:
  // The constructor can block. An unbounded caller waits however long the line is, but still
  // counts in waiting, so it makes the line look longer to logon checks. With a queue of 0 a logon
  // check is turned away as soon as all slots are taken.
  explicit PwSlot(bool bounded) : p_(pw()) {
    std::unique_lock<std::mutex> lk(p_.mu);
    if (p_.running >= p_.slots) {
      if (bounded && p_.waiting >= p_.queue) return;
      p_.waiting++;
      // The condition is tested again after waking, because a newcomer may take the freed slot
      // before the waiter has the lock.
      p_.cv.wait(lk, [&] { return p_.running < p_.slots; });
      p_.waiting--;
    }
    p_.running++;
    held_ = true;
  }
  ~PwSlot() {
    // A slot that was refused was never counted in running, so nothing is given back for it.
    if (!held_) return;
    std::lock_guard<std::mutex> lk(p_.mu);
    p_.running--;
    p_.cv.notify_one();
  }
  PwSlot(const PwSlot &) = delete;
  PwSlot &operator=(const PwSlot &) = delete;
  bool held() const { return held_; }

 private:
  PwState &p_;
  bool held_ = false;
};

// ---------------------------------------------------------------------------------------------
// Time stamps

std::string timeStamp(bool utc) {
  int64_t ms = KSH_NowMillis();
  // Seconds and milliseconds come from one reading of the clock, so they cannot straddle a change
  // of second.
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    tm = KSH_LocalTime(t);
  }
  char buf[32];
  // One digit for the century, then two each for year, month, day, hour, minute and second, and
  // three for milliseconds: 16 characters. tm_year counts from 1900, so 126 gives "1" and "26".
  // With the widest unit first and a fixed width, the texts sort in order of time.
  std::snprintf(buf, sizeof buf, "%1d%02d%02d%02d%02d%02d%02d%03d", (tm.tm_year / 100) % 10, tm.tm_year % 100,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return std::string(buf, 16);
}

}  // namespace

// A linear search by exact name, with -1 for an unknown column. The index also serves for rows
// built by insertRow(), which hold one value per column in the same order.
int HubTable::find(const std::string &column) const {
  for (size_t i = 0; i < columns.size(); i++) {
    if (columns[i].name == column) return static_cast<int>(i);
  }
  return -1;
}

// The vector handed out belongs to the process-wide schema and must not be freed. On failure
// *tables is left as it was.
int32_t HubEng_Schema(const std::vector<HubTable> **tables, std::string *err) {
  const Schema &sc = schema();
  if (sc.status != 0) {
    if (err) *err = sc.error;
    return sc.status;
  }
  *tables = &sc.tables;
  return 0;
}

std::string HubEng_TimeStamp(bool utc) { return timeStamp(utc); }

std::string HubEng_MaskUri(const std::string &uri) { return KSH_MaskSecrets(uri); }

// ---------------------------------------------------------------------------------------------
// Databases

class HubDatabase {
 public:
  std::string uri;
  std::string shown;  // masked
  bool pg = false;
  std::string path;   // SQLite file
  std::string pgUri;  // libpq URI without our own items
  std::string pgSchema;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<std::unique_ptr<HubConn>> idle;
  int busy = 0;
  bool everOpened = false;
  std::map<int32_t, int32_t> attrs;
  std::string nodeId = "HUB_DEMO";
  bool validate = false;

  int32_t connect(std::unique_ptr<HubConn> *out, std::string *err) {
    if (pg) return HubPg_Open(pgUri, pgSchema, out, err);
    bool create;
    {
      std::lock_guard<std::mutex> lk(mu);
      // A SQLite file may be created as long as this hub has not been opened before. Later a
      // missing file is reported as lost; creating it again would put a fresh demo hub in the
      // place of the vanished data.
      create = !everOpened;
    }
    struct stat sb;
    if (::stat(path.c_str(), &sb) != 0) {
      if (!create) {
        if (err) *err = "the hub database file " + path + " is missing";
        return HUBSQL_LOST_FILE;
      }
    }
    return HubSqlite_Open(path, create, out, err);
  }

  int32_t lease(std::unique_ptr<HubConn> *out, std::string *err) {
    // An idle connection is taken under the lock and checked outside it (the check of a SQLite
    // connection looks at its file), so that leases on other threads do not wait for the check.
    for (;;) {
      std::unique_ptr<HubConn> c;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (idle.empty()) break;
        // The connection returned last is taken first. busy goes up in the same locked step, so
        // the connection is counted from the moment it leaves the idle list.
        c = std::move(idle.back());
        idle.pop_back();
        busy++;
      }
      if (c->healthy()) {
        *out = std::move(c);
        return 0;
      }
      // The broken connection is closed before the lock is taken, as closing may take time. Its
      // place in busy is then given up, a waiter is woken, and the loop tries the next idle one.
      c.reset();
      std::lock_guard<std::mutex> lk(mu);
      busy--;
      cv.notify_one();
    }
    {
      std::unique_lock<std::mutex> lk(mu);
      // The cap is met only when a new connection would have to be opened; taking an idle one does
      // not wait for it.
      if (pg && busy >= kMaxPgConnections) {
        if (!cv.wait_for(lk, std::chrono::milliseconds(kLeaseWaitMs), [&] { return busy < kMaxPgConnections; })) {
          if (err) *err = "every connection to " + shown + " stayed busy";
          return HUBSQL_BUSY;
        }
      }
      // The place is claimed before connecting, which happens outside the lock. Otherwise several
      // threads could pass the test together and exceed the cap.
      busy++;
    }
    int32_t st = connect(out, err);
    if (st != 0) {
      // A failed connect must give its claimed place back, or the pool would shrink by one with
      // each failure until leases could only time out.
      std::lock_guard<std::mutex> lk(mu);
      busy--;
      cv.notify_one();
      // A server that went away leaves only dead connections behind.
      if (HubSql_IsLostConnection(st)) idle.clear();
    }
    return st;
  }

  void giveBack(std::unique_ptr<HubConn> c) {
    // Both are declared before the lock is taken, so the connections moved into them are closed
    // after it is released and other threads do not wait for that.
    std::vector<std::unique_ptr<HubConn>> stale;
    std::unique_ptr<HubConn> drop;
    // Only a connection that failed is dropped here: every lease checks the connection (and
    // its file) before it is used again.
    bool healthy = c && !c->knownBroken();
    {
      std::lock_guard<std::mutex> lk(mu);
      // Must be called once for each successful lease(), also with a broken connection, because
      // busy is lowered here.
      busy--;
      cv.notify_one();
      if (healthy && idle.size() < kMaxIdle) {
        idle.push_back(std::move(c));
      } else {
        drop = std::move(c);
        // A broken connection means the ones made before it are suspect too: a restarted server
        // or a replaced file is better met with new ones than with one failure per old one.
        if (drop && !healthy) stale.swap(idle);
      }
    }
  }

  void dropIdle() {
    // Declared before the guard and so destroyed after it: the connections close with the lock
    // already released. Leased connections are not touched.
    std::vector<std::unique_ptr<HubConn>> drop;
    std::lock_guard<std::mutex> lk(mu);
    drop.swap(idle);
  }
};

namespace {

// A connection leased from a database, given back when the holder ends.
class Lease {
 public:
  Lease() = default;
  ~Lease() { reset(); }
  Lease(const Lease &) = delete;
  Lease &operator=(const Lease &) = delete;
  int32_t take(const std::shared_ptr<HubDatabase> &db, std::string *err) {
    // A lease held from before is returned first, so one Lease object holds at most one
    // connection. The database is remembered only on success.
    reset();
    int32_t st = db->lease(&conn_, err);
    if (st == 0) db_ = db;
    return st;
  }
  void reset() {
    if (conn_) {
      // A transaction left open by an error path must not travel with the connection to its next
      // user. The database is let go last because giveBack() still needs it.
      conn_->rollback();
      db_->giveBack(std::move(conn_));
    }
    db_.reset();
  }
  HubConn *get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  std::shared_ptr<HubDatabase> db_;
  std::unique_ptr<HubConn> conn_;
};

struct Registry {
  std::mutex mu;
  // Weak pointers: the registry does not keep a database alive. Once its last user is gone the
  // next open builds a new HubDatabase, and opened still remembers that the URI was used before.
  std::map<std::string, std::weak_ptr<HubDatabase>> dbs;
  // URIs opened before in this process: a file of theirs that is missing later has vanished,
  // and is not to be created again as a new demo hub.
  std::set<std::string> opened;
  // One lock per URI for its first open, which connects and may take as long as the database
  // takes to answer: the registry's own lock is never held meanwhile, so a hub whose database
  // is slow holds up only the paths to that database.
  std::map<std::string, std::shared_ptr<std::mutex>> opening;
};
Registry &registry() {
  static Registry *r = new Registry;  // lives for the process
  return *r;
}

// Splits our own "schema=NAME" item off a libpq URI.
void splitPgUri(const std::string &uri, std::string *rest, std::string *schemaName) {
  size_t q = uri.find('?');
  if (q == std::string::npos) {
    *rest = uri;
    return;
  }
  // The query part is taken item by item. "schema=A&x=1" sets the schema name to A and keeps
  // "x=1"; if schema= is the sole item, the question mark goes as well. Given twice, the last
  // schema wins.
  std::string base = uri.substr(0, q);
  std::string kept;
  std::string items = uri.substr(q + 1);
  size_t pos = 0;
  // amp is set to the length for the last item, so pos ends one past it and stops the loop. The
  // "<=" lets a trailing "&" pass as an empty item, which is skipped.
  while (pos <= items.size()) {
    size_t amp = items.find('&', pos);
    if (amp == std::string::npos) amp = items.size();
    std::string item = items.substr(pos, amp - pos);
    if (item.rfind("schema=", 0) == 0) {
      *schemaName = item.substr(7);
    } else if (!item.empty()) {
      kept += (kept.empty() ? "" : "&") + item;
    }
    pos = amp + 1;
  }
  *rest = kept.empty() ? base : base + "?" + kept;
}

int32_t runPlanOnConn(HubConn *conn, HubDatabase *db, const HubPlan &plan, const std::vector<HubParam> &markers,
                      const HubActor &actor, bool inTxn, std::unique_ptr<HubCursor> *cursor, std::string *err);

int32_t createTables(HubConn *conn, std::string *err) {
  const std::vector<HubTable> &tables = schema().tables;
  std::string ddl;
  for (const HubTable &t : tables) {
    ddl += "CREATE TABLE " + quoteName(t.backend) + " (" + conn->sequenceColumn();
    for (const HubColumn &c : t.columns) ddl += ", " + quoteName(c.name) + " " + conn->columnType(c.type);
    // KSH_NODE is the engine's own column and not part of the schema: clients cannot name it, and
    // runPlanOnConn() fills and filters it.
    if (t.role == HubTableRole::PerNode) ddl += ", \"KSH_NODE\" " + std::string(conn->columnType(452));
    ddl += ");\n";
    // No index on ORIGINNODE: a query reaches most systems' rows as a rule, and a scan in row
    // order beats an index look-up per row.
  }
  // insertStatus() names exactly these three columns in its ON CONFLICT clause, and both backends
  // demand a matching unique index for that. The columns must be changed in both places together.
  ddl += "CREATE UNIQUE INDEX \"O4SRV_ISITSTSH_K\" ON \"O4SRV_ISITSTSH\" (\"SITNAME\", \"ORIGINNODE\", \"ATOMIZE\");\n";
  ddl += "CREATE INDEX \"O4SRV_TNODELST_L\" ON \"O4SRV_TNODELST\" (\"NODELIST\");\n";
  ddl += std::string("CREATE TABLE \"") + kUsersTable + "\" (\"USERID\" " + conn->columnType(452) +
         " PRIMARY KEY, \"PWHASH\" " + conn->columnType(452) + ");\n";
  ddl += std::string("CREATE TABLE \"") + kSettingsTable + "\" (\"NAME\" " + conn->columnType(452) +
         " PRIMARY KEY, \"VALUE\" " + conn->columnType(452) + ");\n";
  int32_t st = conn->script(ddl, err);
  if (st != 0) return st;
  for (const HubTable &t : tables) {
    // The catalog lists the tables a client can name. History tables are reached by HISTORY() and
    // have no name of their own.
    if (t.isHistory) continue;
    st = conn->exec("INSERT INTO \"SYSTEM_SYSTABLES\" (\"APPL_NAME\", \"TABL_NAME\", \"COLCOUNT\") VALUES (?, ?, ?)",
                    {HubParam::text(t.appl), HubParam::text(t.name),
                     HubParam::integer(static_cast<int64_t>(t.columns.size()))},
                    nullptr, err);
    if (st != 0) return st;
  }
  return 0;
}

int32_t putSetting(HubConn *conn, const std::string &name, const std::string &value, std::string *err) {
  return conn->exec(std::string("INSERT INTO \"") + kSettingsTable +
                        "\" (\"NAME\", \"VALUE\") VALUES (?, ?) ON CONFLICT (\"NAME\") DO UPDATE SET \"VALUE\" = "
                        "excluded.\"VALUE\"",
                    {HubParam::text(name), HubParam::text(value)}, nullptr, err);
}

int32_t loadSeed(HubConn *conn, HubDatabase *db, std::string *err) {
  std::string path = dataDir() + "/seed.sql";
  std::string text;
  if (!readFile(path, &text)) {
    if (err) *err = "cannot read the demo hub " + path;
    return HUBSQL_DATABASE_ERROR;
  }
  size_t pos = 0;
  for (;;) {
    // The first parse only finds where the statement ends; its tree is thrown away.
    // HubEng_Compile() then parses the piece from start to pos again to make the plan.
    HubStatement probe;
    size_t start = pos;
    bool atEnd = false;
    std::string e;
    int32_t st = HubParse(text.data(), text.size(), &pos, HUBPARSE_LOADER, &probe, &e, &atEnd);
    if (st != 0) {
      if (err) *err = path + ": " + e;
      return st;
    }
    if (atEnd) return 0;
    std::shared_ptr<const HubPlan> plan;
    st = HubEng_Compile(text.data() + start, pos - start, true, &plan, &e);
    if (st == 0) {
      std::unique_ptr<HubCursor> cur;
      // inTxn is true because ensureCreated() has a transaction open; beginning another here would
      // fail or break up the creation. The default actor stands for the hub itself.
      st = runPlanOnConn(conn, db, *plan, {}, HubActor(), true, &cur, &e);
    }
    if (st != 0) {
      if (err) *err = path + ": " + e;
      return st;
    }
  }
}

int32_t ensureCreated(HubConn *conn, HubDatabase *db, std::string *err) {
  // Table creation, settings and demo rows share one transaction. A failure at any step rolls
  // everything back, so the next open finds no settings table and starts from the beginning.
  int32_t st = conn->begin(err);
  if (st != 0) return st;
  // The lock comes before the look for the settings table: of two processes opening a new hub
  // together, the second then waits and finds the tables already there.
  st = conn->lockForCreation(err);
  bool exists = false;
  if (st == 0) st = conn->tableExists(kSettingsTable, &exists, err);
  if (st == 0 && !exists) {
    KSH_TRC(KSH_TRC_DETAIL, "Creating the demo hub in %s", db->shown.c_str());
    st = createTables(conn, err);
    // From here on each step runs only while st is 0, so the first error is kept and is the one
    // reported.
    for (const AttrDefault &a : kAttrDefaults) {
      if (st == 0) st = putSetting(conn, "ATTR." + std::to_string(a.id), std::to_string(a.value), err);
    }
    if (st == 0) st = putSetting(conn, "NODE_ID", "HUB_DEMO", err);
    if (st == 0) st = putSetting(conn, "VALIDATE", "NO", err);
    if (st == 0) st = loadSeed(conn, db, err);
  }
  if (st == 0) st = conn->commit(err);
  if (st != 0) conn->rollback();
  return st;
}

int32_t loadSettings(HubConn *conn, HubDatabase *db, std::string *err) {
  std::unique_ptr<HubCursor> c;
  int32_t st = conn->query(std::string("SELECT \"NAME\", \"VALUE\" FROM \"") + kSettingsTable + "\"", {}, &c, err);
  if (st != 0) return st;
  std::map<int32_t, int32_t> attrs;
  std::string node = "HUB_DEMO";
  bool validate = false;
  st = forEachRow(c.get(), err, [&](HubCursor &r) {
    size_t nl = 0, vl = 0;
    const char *n = r.textAt(0, &nl);
    const char *v = r.textAt(1, &vl);
    std::string name(n, nl), value(v, vl);
    int64_t num = 0;
    // A setting ATTR.108 with value 1208 becomes attrs[108] = 1208. An entry whose id or value is
    // not a 32-bit integer is skipped and does not stop the open.
    if (name.rfind("ATTR.", 0) == 0 && parseInteger(value, INT32_MIN, INT32_MAX, &num)) {
      int64_t id = 0;
      if (parseInteger(name.substr(5), INT32_MIN, INT32_MAX, &id)) attrs[static_cast<int32_t>(id)] = static_cast<int32_t>(num);
    } else if (name == "NODE_ID") {
      node = value;
    } else if (name == "VALIDATE") {
      // Anything but an exact YES leaves validation by setting off.
      validate = value == "YES";
    }
  });
  if (st != 0) return st;
  // The values are gathered in locals and published together under the lock, so a failed read
  // leaves the earlier settings whole.
  std::lock_guard<std::mutex> lk(db->mu);
  db->attrs = attrs;
  db->nodeId = node;
  db->validate = validate;
  return 0;
}

}  // namespace

int32_t HubEng_Database(const std::string &uri, std::shared_ptr<HubDatabase> *out, std::string *err) {
  int32_t st = schema().status;
  if (st != 0) {
    if (err) *err = schema().error;
    return st;
  }
  Registry &reg = registry();
  // The database open already, under the registry's lock; else the URI's lock for its open.
  auto known = [&reg, &uri, out]() {
    auto it = reg.dbs.find(uri);
    if (it == reg.dbs.end()) return false;
    std::shared_ptr<HubDatabase> db = it->second.lock();
    if (db) {
      *out = db;
      return true;
    }
    reg.dbs.erase(it);
    return false;
  };
  std::shared_ptr<std::mutex> opening;
  {
    std::lock_guard<std::mutex> lk(reg.mu);
    if (known()) return 0;
    // The URI's mutex is fetched under the registry's lock but locked after that is released. Its
    // map entry stays for good, so later openers of the same URI meet on the same mutex.
    std::shared_ptr<std::mutex> &m = reg.opening[uri];
    if (!m) m = std::make_shared<std::mutex>();
    opening = m;
  }
  std::lock_guard<std::mutex> openLock(*opening);
  auto db = std::make_shared<HubDatabase>();
  {
    // Another thread may have opened it while this one waited for the URI's lock.
    std::lock_guard<std::mutex> lk(reg.mu);
    if (known()) return 0;
    // If this process had the hub open before, the new object starts as already opened, and
    // connect() will not create a missing SQLite file.
    db->everOpened = reg.opened.count(uri) != 0;
  }
  db->uri = uri;
  db->shown = HubEng_MaskUri(uri);
  if (uri.rfind("sqlite:", 0) == 0 && uri.size() > 7) {
    // "sqlite:PATH", also written "sqlite://PATH"; relative paths start in the working folder.
    db->path = uri.substr(7);
    if (db->path.rfind("//", 0) == 0) db->path = db->path.substr(2);
    if (db->path.empty()) {
      if (err) *err = "hub database URI without a file: " + db->shown;
      return HUBSQL_HUB_NOT_FOUND;
    }
  } else if (uri.rfind("postgresql://", 0) == 0 || uri.rfind("postgres://", 0) == 0) {
    db->pg = true;
    splitPgUri(uri, &db->pgUri, &db->pgSchema);
  } else {
    if (err) *err = "hub database URI of no known form: " + db->shown;
    return HUBSQL_HUB_NOT_FOUND;
  }
  // First use: create the hub's tables and the demo hub when they are missing.
  std::unique_ptr<HubConn> conn;
  st = db->lease(&conn, err);
  if (st != 0) return st;
  st = ensureCreated(conn.get(), db.get(), err);
  if (st == 0) st = loadSettings(conn.get(), db.get(), err);
  // The connection goes back before the status is looked at, so a failed open also lowers busy.
  db->giveBack(std::move(conn));
  if (st != 0) {
    KSH_TRC_ERR("Opening hub database %s failed: status %d %s", db->shown.c_str(), st, err ? err->c_str() : "");
    return st;
  }
  {
    std::lock_guard<std::mutex> dl(db->mu);
    db->everOpened = true;
  }
  // The database is registered after tables and settings are ready, so another thread cannot find
  // it half opened. db->mu has been released by now; HubEng_DropIdleConnections() takes reg.mu and
  // then db->mu, and taking them the other way round could deadlock.
  std::lock_guard<std::mutex> lk(reg.mu);
  reg.dbs[uri] = db;
  reg.opened.insert(uri);
  *out = db;
  return 0;
}

namespace {
int32_t checkOnce(const std::shared_ptr<HubDatabase> &db, std::string *err);
}  // namespace

int32_t HubEng_Check(const std::shared_ptr<HubDatabase> &db, std::string *err) {
  // An idle connection that broke meanwhile takes the others with it; a second try then meets
  // the database with a new connection.
  for (int attempt = 0;; attempt++) {
    int32_t st = checkOnce(db, err);
    if (st == 0 || attempt > 0 || !HubSql_IsLostConnection(st)) return st;
  }
}

namespace {
int32_t checkOnce(const std::shared_ptr<HubDatabase> &db, std::string *err) {
  Lease lease;
  int32_t st = lease.take(db, err);
  if (st != 0) return st;
  // The cursor is declared after the lease and so is closed before the connection returns to the
  // pool. The row's content does not matter: the check passes when the database answers the query
  // without an error.
  std::unique_ptr<HubCursor> c;
  st = lease.get()->query(std::string("SELECT \"NAME\" FROM \"") + kSettingsTable + "\" WHERE \"NAME\" = ?",
                          {HubParam::text("NODE_ID")}, &c, err);
  bool row = false;
  if (st == 0) st = c->next(&row, err);
  return st;
}
}  // namespace

void HubEng_DropIdleConnections() {
  Registry &reg = registry();
  std::lock_guard<std::mutex> lk(reg.mu);
  // Expired entries are passed over and left for the next open of that URI to remove.
  for (auto &e : reg.dbs) {
    std::shared_ptr<HubDatabase> db = e.second.lock();
    if (db) db->dropIdle();
  }
}

int32_t HubEng_Attribute(const HubDatabase &db, int32_t id) {
  // The object is const for callers, but its values may be replaced by HubEng_SetValidate() or on
  // opening, so reading them takes the mutex too. An unknown id answers 0.
  std::lock_guard<std::mutex> lk(const_cast<HubDatabase &>(db).mu);
  auto it = db.attrs.find(id);
  return it == db.attrs.end() ? 0 : it->second;
}

std::string HubEng_NodeId(const HubDatabase &db) {
  std::lock_guard<std::mutex> lk(const_cast<HubDatabase &>(db).mu);
  return db.nodeId;
}

bool HubEng_ValidatesBySetting(const HubDatabase &db) {
  std::lock_guard<std::mutex> lk(const_cast<HubDatabase &>(db).mu);
  return db.validate;
}

int32_t HubEng_CheckLogon(const std::shared_ptr<HubDatabase> &db, const std::string &user, const std::string &password, std::string *err) {
  PwState &p = pw();
  if (!p.ok) return HUBSQL_LOGON_REFUSED;
  const std::shared_ptr<HubDatabase> &self = db;
  std::string hash;
  bool known = false;
  {
    // The lease lives in this block only. Hashing is slow and may have to wait for a slot, and a
    // pooled connection should not be held through that.
    Lease lease;
    int32_t st = lease.take(self, err);
    if (st != 0) return st;
    std::unique_ptr<HubCursor> c;
    st = lease.get()->query(std::string("SELECT \"PWHASH\" FROM \"") + kUsersTable + "\" WHERE \"USERID\" = ?",
                            {HubParam::text(user)}, &c, err);
    if (st != 0) return st;
    st = c->next(&known, err);
    if (st != 0) return st;
    if (known) {
      size_t len = 0;
      const char *h = c->textAt(0, &len);
      hash.assign(h, len);
    }
  }
  // From here on an unknown user takes the same steps as a known one, against the dummy hash:
  // the answer and its time tell nothing about which user ids exist.
  if (!known) hash = p.dummy;
  std::string digest = cacheDigest(user, password, hash);
  {
    std::lock_guard<std::mutex> lk(p.mu);
    // A remembered match saves the hash work. known is tested as well, since the dummy hash must
    // not open the door to an unknown user.
    if (known && p.verified.count(digest)) return 0;
  }
  int rc;
  {
    // Bounded, so a full waiting line gives HUBSQL_LOGON_BUSY at once. That tells nothing about
    // the password, and the caller may try again.
    PwSlot slot(true);
    if (!slot.held()) {
      KSH_TRC(KSH_TRC_DETAIL, "Logon of user '%s' not checked: the password checks' waiting line is full", user.c_str());
      if (err) *err = "too many logons are being checked";
      return HUBSQL_LOGON_BUSY;
    }
    // The verification runs without p.mu; the slot limits how many run together while other
    // threads can still look up remembered logons.
    rc = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size());
  }
  if (!known) {
    KSH_TRC(KSH_TRC_DETAIL, "Logon refused for unknown user '%s'", user.c_str());
    return HUBSQL_LOGON_REFUSED;
  }
  if (rc != 0) {
    KSH_TRC(KSH_TRC_DETAIL, "Logon refused for user '%s': wrong password", user.c_str());
    return HUBSQL_LOGON_REFUSED;
  }
  std::lock_guard<std::mutex> lk(p.mu);
  // The set is emptied as a whole when it has grown past 4096 digests. The cost is one more hash
  // for each user at the next logon.
  if (p.verified.size() > 4096) p.verified.clear();
  p.verified.insert(digest);
  return 0;
}

void HubEng_SetLogonPool(int slots, int queue) {
  PwState &p = pw();
  std::lock_guard<std::mutex> lk(p.mu);
  // A value out of range leaves that setting as it was. All waiters are woken because several
  // slots may have appeared at once; when the number shrinks, running checks finish and new ones
  // wait.
  if (slots >= 1 && slots <= 64) p.slots = slots;
  if (queue >= 0 && queue <= 1024) p.queue = queue;
  p.cv.notify_all();
}

int32_t HubEng_SetUser(const std::shared_ptr<HubDatabase> &db, const std::string &user, const std::string &password, std::string *err) {
  if (user.empty() || user.size() > 16 || password.empty() || password.size() > 16 ||
      user.find_first_of(" \t\r\n") != std::string::npos) {
    if (err) *err = "user id and password must be 1 to 16 characters (no blanks in the user id)";
    return HUBSQL_BAD_VALUE;
  }
  if (!pw().ok) {
    if (err) *err = "password hashing is not available";
    return HUBSQL_DATABASE_ERROR;
  }
  char hash[crypto_pwhash_STRBYTES];
  {
    // Unbounded: setting a password waits for a slot and is not refused. The slot is released
    // before a connection is leased.
    PwSlot slot(false);
    if (crypto_pwhash_str(hash, password.data(), password.size(), kPwOps, kPwMem) != 0) {
      if (err) *err = "out of memory while hashing the password";
      return HUBSQL_NO_MEMORY;
    }
  }
  const std::shared_ptr<HubDatabase> &self = db;
  Lease lease;
  int32_t st = lease.take(self, err);
  if (st != 0) return st;
  return lease.get()->exec(std::string("INSERT INTO \"") + kUsersTable +
                               "\" (\"USERID\", \"PWHASH\") VALUES (?, ?) ON CONFLICT (\"USERID\") DO UPDATE SET "
                               "\"PWHASH\" = excluded.\"PWHASH\"",
                           {HubParam::text(user), HubParam::text(hash)}, nullptr, err);
}

int32_t HubEng_SetValidate(const std::shared_ptr<HubDatabase> &db, bool validate, std::string *err) {
  const std::shared_ptr<HubDatabase> &self = db;
  Lease lease;
  int32_t st = lease.take(self, err);
  // The stored setting is changed first and the copy in memory only after success, so the two do
  // not drift apart on an error.
  if (st == 0) st = putSetting(lease.get(), "VALIDATE", validate ? "YES" : "NO", err);
  if (st == 0) {
    std::lock_guard<std::mutex> lk(db->mu);
    db->validate = validate;
  }
  return st;
}

// ---------------------------------------------------------------------------------------------
// Compilation

namespace {

class Compiler {
 public:
  Compiler(HubPlan *plan, std::string *err) : p_(plan), err_(err) {}

  int32_t fail(int32_t st, const std::string &msg) {
    if (err_) *err_ = msg;
    return st;
  }

  int32_t marker(const HubValue &v, const HubColumn &col) {
    if (v.kind != HubValueKind::Marker) return 0;
    // Guards the index below. The parser numbers markers from 0 up to markerCount, and inputs has
    // been sized by that count.
    if (v.marker < 0 || static_cast<size_t>(v.marker) >= p_->inputs.size()) {
      return fail(HUBSQL_SYNTAX_ERROR, "input marker out of order");
    }
    // A marker has no type of its own; it takes on the column it is stored in or compared with.
    // readInputs() later decodes the caller's value by that column.
    p_->inputs[static_cast<size_t>(v.marker)] = col;
    return 0;
  }

  // A literal that is to be stored in col (checkLength) or compared with it.
  int32_t literal(const HubValue &v, const HubColumn &col, bool checkLength) {
    if (v.kind == HubValueKind::Marker) return marker(v, col);
    if (!validText(v.text)) {
      return fail(HUBSQL_BAD_VALUE, "value for column " + col.name + " is not UTF-8 text without NUL characters");
    }
    if (isIntType(col.type)) {
      int64_t lo, hi, n;
      rangeOf(col.type, &lo, &hi);
      if (!parseInteger(v.text, lo, hi, &n)) {
        return fail(HUBSQL_BAD_VALUE, "value '" + v.text.substr(0, 40) + "' is not an integer for column " + col.name);
      }
      return 0;
    }
    if (checkLength) {
      // Trailing blanks in a fixed-length text are padding and do not count: "AB   " fits a
      // CHAR(2) column. In a varying-length column they are data and do count.
      size_t len = isFixedChar(col.type) ? rtrim(v.text).size() : v.text.size();
      if (len > static_cast<size_t>(col.cap)) {
        return fail(HUBSQL_BAD_VALUE, "value longer than the " + std::to_string(col.cap) + " bytes of column " + col.name);
      }
    }
    return 0;
  }

  int32_t pred(HubPred *pr) {
    switch (pr->kind) {
      case HubPred::Parma:
        // The name may have been quoted and so kept its case, hence the folding. Other settings
        // are accepted and have no effect.
        if (upper(pr->parmaName) == "NODELIST") {
          p_->hasNodeList = true;
          p_->nodeList = rtrim(pr->parmaValue);
        }
        return 0;
      case HubPred::And:
      case HubPred::Or:
        for (auto &k : pr->kids) {
          int32_t st = pred(k.get());
          if (st != 0) return st;
        }
        return 0;
      case HubPred::Compare: {
        int idx = p_->table->find(pr->column);
        if (idx < 0) return fail(HUBSQL_UNKNOWN_COLUMN, "unknown column " + pr->column + " in " + p_->table->full);
        const HubColumn &col = p_->table->columns[static_cast<size_t>(idx)];
        if (pr->op == "LIKE" && isIntType(col.type)) {
          return fail(HUBSQL_BAD_VALUE, "LIKE needs a character column, not " + col.name);
        }
        // The type is written into the tree because writePred() and conditionValue() see the
        // predicate without the column it belongs to.
        pr->colType = col.type;
        pr->colCap = col.cap;
        // No length check for comparisons: a value longer than the column is legal and simply
        // matches nothing, and a LIKE pattern may well be longer than the texts it matches.
        return literal(pr->value, col, false);
      }
    }
    return 0;
  }

  static std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  int32_t targets(bool insert) {
    std::set<int> seen;
    for (size_t i = 0; i < p_->st.columns.size(); i++) {
      int idx = p_->table->find(p_->st.columns[i]);
      if (idx < 0) return fail(HUBSQL_UNKNOWN_COLUMN, "unknown column " + p_->st.columns[i] + " in " + p_->table->full);
      // A column set twice would leave open which value counts, so it is refused here.
      if (!seen.insert(idx).second) return fail(HUBSQL_BAD_VALUE, "column " + p_->st.columns[i] + " named twice");
      p_->targetIndex.push_back(idx);
      int32_t st = literal(p_->st.values[i], p_->table->columns[static_cast<size_t>(idx)], true);
      if (st != 0) return st;
    }
    (void)insert;
    return 0;
  }

  // Looks for CLCMD = value along ANDs only. Under an OR the condition need not hold, so such a
  // statement reads the table and runs nothing. conditionValue() follows the same path to fetch
  // the text.
  bool findCommand(const HubPred *pr) const {
    if (pr == nullptr) return false;
    if (pr->kind == HubPred::Compare) return pr->column == "CLCMD" && pr->op == "=";
    if (pr->kind == HubPred::And) {
      for (const auto &k : pr->kids) {
        if (findCommand(k.get())) return true;
      }
    }
    return false;
  }

  int32_t run(const char *sql, size_t len, bool loader) {
    std::string perr;
    int32_t st;
    if (loader) {
      size_t pos = 0;
      st = HubParse(sql, len, &pos, HUBPARSE_LOADER, &p_->st, &perr);
    } else {
      st = HubParseOne(sql, len, &p_->st, &perr);
    }
    if (st != 0) return fail(st, perr);
    HubStatement &s = p_->st;
    const HubTable *t = findTable(s.appl, s.table);
    if (t == nullptr) return fail(HUBSQL_UNKNOWN_TABLE, "unknown table " + s.appl + "." + s.table);
    if (s.history) {
      if (t->history == nullptr) return fail(HUBSQL_NOT_ALLOWED, "HISTORY() is only for product tables, not " + t->full);
      // From here on the history table stands in for the product table, so its columns, WRITETIME
      // included, are the ones the statement may name.
      t = t->history;
    }
    p_->table = t;
    // The slots start without a name. targets() and pred() fill them as they meet the markers, and
    // the loop at the end checks that none was left out.
    p_->inputs.resize(static_cast<size_t>(s.markerCount));
    bool readOnly = t->role == HubTableRole::Clock || t->role == HubTableRole::Catalog;
    if (s.kind != HubStatement::Select && readOnly) {
      return fail(HUBSQL_NOT_ALLOWED, t->full + " cannot be changed");
    }
    switch (s.kind) {
      case HubStatement::Select:
        if (s.star) {
          for (size_t i = 0; i < t->columns.size(); i++) {
            p_->outputs.push_back(t->columns[i]);
            // outputs describes the columns for the caller, while outputIndex holds their
            // positions in the table; both lists stay in the order of the SELECT.
            p_->outputIndex.push_back(static_cast<int>(i));
          }
        } else {
          for (const std::string &c : s.columns) {
            int idx = t->find(c);
            if (idx < 0) return fail(HUBSQL_UNKNOWN_COLUMN, "unknown column " + c + " in " + t->full);
            p_->outputs.push_back(t->columns[static_cast<size_t>(idx)]);
            p_->outputIndex.push_back(idx);
          }
        }
        p_->runsCommand = t->role == HubTableRole::Command && findCommand(s.where.get());
        break;
      case HubStatement::Insert:
      case HubStatement::Update:
        st = targets(s.kind == HubStatement::Insert);
        if (st != 0) return st;
        break;
      case HubStatement::Delete:
        break;
    }
    if (s.where) {
      st = pred(s.where.get());
      if (st != 0) return st;
    }
    for (const HubColumn &c : p_->inputs) {
      if (c.name.empty()) return fail(HUBSQL_SYNTAX_ERROR, "input marker without a column");
    }
    return 0;
  }

 private:
  HubPlan *p_;
  std::string *err_;
};

}  // namespace

int32_t HubEng_Compile(const char *sql, size_t len, bool loader, std::shared_ptr<const HubPlan> *out,
                       std::string *err) {
  if (schema().status != 0) {
    if (err) *err = schema().error;
    return schema().status;
  }
  // A plan depends only on the text (and the schema, read once), so the plans of the texts
  // met lately are kept and handed out again: a server sends the same few texts over and over.
  // Refused texts are not kept; each is checked again.
  struct PlanCache {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const HubPlan>> plans;
  };
  static PlanCache *cache = new PlanCache;  // lives for the process
  const size_t kMaxPlans = 512;
  const size_t kMaxCachedText = 8192;
  bool keep = len <= kMaxCachedText;
  std::string key;
  if (keep) {
    key.reserve(len + 1);
    // The first character keeps loader and client plans apart: the same text may be legal for the
    // loader and refused for a client, and must not be answered from the other's plan.
    key.push_back(loader ? 'L' : 'S');
    key.append(sql, len);
    // Compilation runs outside this lock. Two threads may compile the same new text at once;
    // emplace() then keeps the first plan, and both callers still get a good one.
    std::lock_guard<std::mutex> lk(cache->mu);
    auto it = cache->plans.find(key);
    if (it != cache->plans.end()) {
      *out = it->second;
      return 0;
    }
  }
  auto plan = std::make_shared<HubPlan>();
  Compiler c(plan.get(), err);
  int32_t st = c.run(sql, len, loader);
  if (st != 0) return st;
  if (keep) {
    std::lock_guard<std::mutex> lk(cache->mu);
    // The whole cache goes when it is full, which needs no record of use. Runs that hold a plan
    // keep it alive through their shared pointer.
    if (cache->plans.size() >= kMaxPlans) cache->plans.clear();
    cache->plans.emplace(std::move(key), plan);
  }
  *out = plan;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// sqlda

sqlda *HubEng_NewSqlda(const std::vector<HubColumn> &cols) {
  size_t n = cols.size();
  // Header, column descriptions and data areas share one block, so a single free() releases
  // everything. Room for one description is kept even without columns. Three columns need 16 + 80
  // * 3 = 256 bytes before the data.
  size_t head = 16 + 80 * (n ? n : 1);
  size_t total = head;
  // Each value gets its capacity and one spare byte, rounded up to a multiple of 8: 10 becomes 16,
  // and 16 becomes 24. The loop below moves data by the same formula; if the two differed, the
  // last columns would run past the block.
  for (const HubColumn &c : cols) total += (static_cast<size_t>(c.cap) + 1 + 7) & ~static_cast<size_t>(7);
  total = (total + 7) & ~static_cast<size_t>(7);
  // calloc clears the block, so integers start as 0 and the spare byte behind a value is 0.
  char *mem = static_cast<char *>(std::calloc(1, total));
  if (mem == nullptr) return nullptr;
  sqlda *da = reinterpret_cast<sqlda *>(mem);
  std::memcpy(da->eyecatcher, "SQLDA   ", 8);
  da->sqln = static_cast<int16_t>(n);
  da->sqld = static_cast<int16_t>(n);
  char *data = mem + ((head + 7) & ~static_cast<size_t>(7));
  for (size_t i = 0; i < n; i++) {
    sqlvar &v = da->sqlvar[i];
    const HubColumn &c = cols[i];
    v.sqltype = c.type;
    v.capacity = c.cap;
    v.sqldata = data;
    if (isFixedChar(c.type)) {
      // An empty fixed-length text consists of blanks, so such a column starts full and has its
      // whole capacity as length.
      std::memset(data, ' ', static_cast<size_t>(c.cap));
      v.sqllen = c.cap;
    } else if (isIntType(c.type)) {
      v.sqllen = c.cap;
    } else {
      v.sqllen = 0;
    }
    // A column name longer than the field is cut; namelen gives its length, and no terminator is
    // written when it fills the field.
    size_t nl = std::min<size_t>(c.name.size(), sizeof v.name);
    v.namelen = static_cast<int16_t>(nl);
    std::memcpy(v.name, c.name.data(), nl);
    data += (static_cast<size_t>(c.cap) + 1 + 7) & ~static_cast<size_t>(7);
  }
  return da;
}

void HubEng_FreeSqlda(sqlda *da) { std::free(da); }

// ---------------------------------------------------------------------------------------------
// Execution

namespace {

int32_t readInputs(const HubPlan &plan, const sqlda *in, std::vector<HubParam> *out, std::string *err) {
  out->clear();
  size_t n = plan.inputs.size();
  if (n == 0) return 0;
  // The caller must describe at least as many values as there are markers; extra ones are ignored.
  // A statement without markers needs no description at all.
  if (in == nullptr || in->sqln < 0 || static_cast<size_t>(in->sqln) < n) {
    if (err) *err = "input description missing";
    return HUBSQL_BAD_VALUE;
  }
  for (size_t i = 0; i < n; i++) {
    const HubColumn &c = plan.inputs[i];
    const sqlvar &v = in->sqlvar[i];
    if (v.sqldata == nullptr || v.sqllen < 0 || v.sqllen > c.cap) {
      if (err) *err = "input value " + std::to_string(i) + " (" + c.name + ") has a bad length";
      return HUBSQL_BAD_VALUE;
    }
    const unsigned char *d = reinterpret_cast<const unsigned char *>(v.sqldata);
    if (c.type == 496) {
      // Integers arrive with the high byte first, whatever the machine: 00 00 01 02 is 258. The
      // cast through int32_t brings back the sign, so FF FF FF FE is -2.
      uint32_t u = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | uint32_t(d[3]);
      out->push_back(HubParam::integer(static_cast<int32_t>(u)));
    } else if (c.type == 500) {
      uint16_t u = static_cast<uint16_t>((d[0] << 8) | d[1]);
      out->push_back(HubParam::integer(static_cast<int16_t>(u)));
    } else {
      std::string s(v.sqldata, static_cast<size_t>(v.sqllen));
      if (isFixedChar(c.type)) {
        // Padding is removed here because the engine stores and compares fixed-length texts
        // without it; param() does the same for literals.
        s = rtrim(s);
      } else {
        while (!s.empty() && s.back() == '\0') s.pop_back();  // a copied terminator
      }
      if (!validText(s)) {
        if (err) *err = "input value " + std::to_string(i) + " (" + c.name + ") is not UTF-8 text without NUL characters";
        return HUBSQL_BAD_VALUE;
      }
      out->push_back(HubParam::text(std::move(s)));
    }
  }
  return 0;
}

// The value of a literal or marker as a parameter for a column of type.
HubParam param(const HubValue &v, int16_t type, bool trim, const std::vector<HubParam> &markers) {
  // The marker's value was converted by readInputs() for its column's type, so it is used as it
  // is, whatever trim says.
  if (v.kind == HubValueKind::Marker) return markers[static_cast<size_t>(v.marker)];
  if (isIntType(type)) {
    int64_t n = 0;
    (void)parseInteger(v.text, INT32_MIN, INT32_MAX, &n);  // checked when compiled
    return HubParam::integer(n);
  }
  // trim is false for LIKE, where blanks at the end of a pattern are part of what must match.
  return HubParam::text(trim && isFixedChar(type) ? rtrim(v.text) : v.text);
}

// Writes pr; false when it holds only settings (nothing written).
bool writePred(const HubPred &pr, const char *likeSuffix, const std::vector<HubParam> &markers, std::string *sql,
               std::vector<HubParam> *params) {
  switch (pr.kind) {
    case HubPred::Parma:
      return false;
    case HubPred::Compare: {
      bool like = pr.op == "LIKE";
      *sql += quoteName(pr.column) + " " + pr.op + " ?";
      if (like) *sql += likeSuffix;
      // Values are appended in the order in which the question marks are written. The two must
      // stay in step, since parameters are bound by position.
      HubParam p = param(pr.value, pr.colType, !like, markers);
      if (!p.isInt && isIntType(pr.colType)) {
        // A marker on an integer column always reads as an integer; keep the type consistent.
        int64_t n = 0;
        (void)parseInteger(p.s, INT32_MIN, INT32_MAX, &n);
        p = HubParam::integer(n);
      }
      params->push_back(std::move(p));
      return true;
    }
    case HubPred::And:
    case HubPred::Or: {
      std::vector<std::string> parts;
      // Children that hold only settings drop out together with their connective:
      // SYSTEM.PARMA(...) AND A = 'x' is written as "A" = ? alone. A child that writes nothing has
      // added no parameters either, so none is left without a question mark.
      for (const auto &k : pr.kids) {
        std::string part;
        if (writePred(*k, likeSuffix, markers, &part, params)) parts.push_back(part);
      }
      if (parts.empty()) return false;
      if (parts.size() == 1) {
        *sql += parts[0];
        return true;
      }
      *sql += "(";
      for (size_t i = 0; i < parts.size(); i++) {
        if (i) *sql += pr.kind == HubPred::And ? " AND " : " OR ";
        *sql += parts[i];
      }
      *sql += ")";
      return true;
    }
  }
  return false;
}

// "(WHERE|AND) pred" for the statement's WHERE, or nothing.
void writeWhere(const HubPlan &plan, const char *likeSuffix, const std::vector<HubParam> &markers, bool haveWhere,
                std::string *sql, std::vector<HubParam> *params) {
  if (!plan.st.where) return;
  std::string part;
  // The outer parentheses keep the client's condition in one piece behind the engine's own filter.
  // With A OR B appended bare, B would also match rows of systems outside the reach.
  if (writePred(*plan.st.where, likeSuffix, markers, &part, params)) {
    *sql += haveWhere ? " AND (" : " WHERE (";
    *sql += part + ")";
  }
}

std::string nodeName(const std::string &atName, const std::string &hubNode) {
  std::string n = rtrim(atName);
  // *HUB in an AT clause stands for the hub's own node, whatever it is called.
  return n == "*HUB" ? hubNode : n;
}

// The AT nodes (the hub itself without AT).
std::vector<std::string> atNodes(const HubPlan &plan, const std::string &hubNode) {
  std::vector<std::string> out;
  if (!plan.st.hasAt) {
    out.push_back(hubNode);
    return out;
  }
  for (const std::string &a : plan.st.at) {
    std::string n = nodeName(a, hubNode);
    // A node named twice is kept once, in the place of its first mention.
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

// The managed systems whose rows a product-table statement reaches.
int32_t route(HubConn *conn, const HubPlan &plan, const std::string &hubNode, std::vector<std::string> *systems,
              std::string *err) {
  struct NodeRow {
    std::string thru;
    bool online;
  };
  std::vector<std::string> order;
  std::map<std::string, NodeRow> nodes;
  {
    std::unique_ptr<HubCursor> c;
    int32_t st = conn->query("SELECT \"NODE\", \"THRUNODE\", \"O4ONLINE\" FROM \"O4SRV_INODESTS\" ORDER BY \"KSH_SEQ\"",
                             {}, &c, err);
    if (st != 0) return st;
    st = forEachRow(c.get(), err, [&](HubCursor &r) {
      size_t l0, l1, l2;
      const char *n = r.textAt(0, &l0);
      const char *t = r.textAt(1, &l1);
      const char *o = r.textAt(2, &l2);
      std::string name = rtrim(std::string(n, l0));
      // When a node has several rows, the one with the lowest KSH_SEQ counts and the later ones
      // are ignored.
      if (nodes.count(name)) return;
      order.push_back(name);
      nodes[name] = NodeRow{rtrim(std::string(t, l1)), l2 > 0 && o[0] == 'Y'};
    });
    if (st != 0) return st;
  }
  auto online = [&](const std::string &n) {
    auto it = nodes.find(n);
    return it != nodes.end() && it->second.online;
  };
  std::set<std::string> servers;
  std::set<std::string> direct;  // AT naming a managed system itself
  for (const std::string &s : atNodes(plan, hubNode)) {
    if (!online(s)) continue;
    const NodeRow &r = nodes[s];
    // A node that is reached through itself, or through nothing, is a server and brings along the
    // systems behind it. Another node is a managed system, which counts only while the server it
    // is reached through is online too.
    if (r.thru.empty() || r.thru == s) {
      servers.insert(s);
    } else if (online(r.thru)) {
      direct.insert(s);
    }
  }
  std::vector<std::string> reach;
  for (const std::string &n : order) {
    const NodeRow &r = nodes[n];
    if (!r.online) continue;
    // Take HUB online through itself, A1 online through HUB and A2 offline through HUB. Without
    // AT, HUB and A1 are reached; with AT naming A1, only A1 is. The result keeps the order of the
    // node table.
    if (servers.count(r.thru) || direct.count(n)) reach.push_back(n);
  }
  if (plan.hasNodeList && plan.nodeList != "*ALL") {
    std::set<std::string> members;
    std::unique_ptr<HubCursor> c;
    int32_t st = conn->query(
        "SELECT \"NODE\" FROM \"O4SRV_TNODELST\" WHERE \"NODELIST\" = ? AND \"NODETYPE\" = ? ORDER BY \"KSH_SEQ\"",
        {HubParam::text(plan.nodeList), HubParam::text("M")}, &c, err);
    if (st != 0) return st;
    st = forEachRow(c.get(), err, [&](HubCursor &r) {
      size_t l;
      const char *n = r.textAt(0, &l);
      members.insert(rtrim(std::string(n, l)));
    });
    if (st != 0) return st;
    // A list name without members may be the name of a node, which then stands for itself. If it
    // is neither, members stays empty and the statement reaches no system.
    if (members.empty() && nodes.count(plan.nodeList)) members.insert(plan.nodeList);
    std::vector<std::string> kept;
    for (const std::string &n : reach) {
      if (members.count(n)) kept.push_back(n);
    }
    reach.swap(kept);
  }
  *systems = reach;
  return 0;
}

// The list must not be empty, since IN () is not valid SQL everywhere. narrow() returns before
// calling this without systems, and atNodes() gives at least one name.
std::string inList(const std::vector<std::string> &names, std::vector<HubParam> *params) {
  std::string s = "(";
  for (size_t i = 0; i < names.size(); i++) {
    s += i ? ", ?" : "?";
    params->push_back(HubParam::text(names[i]));
  }
  return s + ")";
}

std::string selectList(const HubPlan &plan) {
  std::string s;
  for (size_t i = 0; i < plan.outputs.size(); i++) {
    if (i) s += ", ";
    s += quoteName(plan.outputs[i].name);
  }
  return s;
}

// The full row of an INSERT: every column of the table, given or defaulted.
std::vector<HubParam> insertRow(const HubPlan &plan, const std::vector<HubParam> &markers) {
  const HubTable &t = *plan.table;
  std::vector<HubParam> row;
  // Columns the statement does not name get 0 or an empty text, so rows written through the engine
  // hold no NULL in the schema's columns.
  for (const HubColumn &c : t.columns) row.push_back(isIntType(c.type) ? HubParam::integer(0) : HubParam::text(""));
  for (size_t i = 0; i < plan.targetIndex.size(); i++) {
    size_t idx = static_cast<size_t>(plan.targetIndex[i]);
    HubParam p = param(plan.st.values[i], t.columns[idx].type, true, markers);
    row[idx] = std::move(p);
  }
  return row;
}

// Literals were checked when the statement was compiled. This covers the finished row, in which
// the values of markers have also found their columns.
int32_t checkRow(const HubTable &t, const std::vector<HubParam> &row, std::string *err) {
  for (size_t i = 0; i < row.size(); i++) {
    const HubColumn &c = t.columns[i];
    if (isIntType(c.type)) {
      int64_t lo, hi;
      rangeOf(c.type, &lo, &hi);
      if (row[i].isInt && (row[i].i < lo || row[i].i > hi)) {
        if (err) *err = "value out of range for column " + c.name;
        return HUBSQL_BAD_VALUE;
      }
    } else if (row[i].s.size() > static_cast<size_t>(c.cap)) {
      if (err) *err = "value longer than the " + std::to_string(c.cap) + " bytes of column " + c.name;
      return HUBSQL_BAD_VALUE;
    }
  }
  return 0;
}

// Names go into the text as they are, so callers pass constants or names from the schema. The
// row's parameters must follow the order of cols.
std::string insertSql(const std::string &backend, const std::vector<std::string> &cols) {
  std::string s = "INSERT INTO " + quoteName(backend) + " (";
  for (size_t i = 0; i < cols.size(); i++) s += (i ? ", " : "") + quoteName(cols[i]);
  s += ") VALUES (";
  for (size_t i = 0; i < cols.size(); i++) s += i ? ", ?" : "?";
  return s + ")";
}

std::vector<std::string> columnNames(const HubTable &t) {
  std::vector<std::string> v;
  for (const HubColumn &c : t.columns) v.push_back(c.name);
  return v;
}

// A guard for a write transaction that rolls back unless committed.
class Txn {
 public:
  // With already set the guard does nothing: the outer transaction belongs to the caller, who
  // commits it or rolls it back.
  Txn(HubConn *c, bool already) : c_(c), active_(!already) {}
  ~Txn() {
    if (active_ && begun_) c_->rollback();
  }
  int32_t begin(std::string *err) {
    if (!active_) return 0;
    int32_t st = c_->begin(err);
    begun_ = st == 0;
    return st;
  }
  int32_t commit(std::string *err) {
    if (!active_) return 0;
    // Cleared before the commit so that the destructor does not roll back after it. If the commit
    // itself fails, cleaning up is left to the holder of the connection, as Lease::reset() does.
    begun_ = false;
    return c_->commit(err);
  }

 private:
  HubConn *c_;
  bool active_;
  bool begun_ = false;
};

int32_t insertStatus(HubConn *conn, const HubPlan &plan, const std::vector<HubParam> &row, bool inTxn,
                     std::string *err) {
  const HubTable &t = *plan.table;
  const HubTable *cur = findTable("O4SRV", "ISITSTSH");
  // The same list of columns and the same row serve both tables, so they must agree. Only the
  // number of columns is compared here; the names are taken from the history table.
  if (cur == nullptr || cur->columns.size() != t.columns.size()) {
    if (err) *err = "the hub schema lacks a current status table matching O4SRV.TSITSTSH";
    return HUBSQL_DATABASE_ERROR;
  }
  std::vector<std::string> cols = columnNames(t);
  Txn txn(conn, inTxn);
  int32_t st = txn.begin(err);
  // The event is appended to the history and then replaces the current status of the same
  // situation, system and item. Both happen in one transaction, so the two tables cannot disagree
  // after a failure.
  if (st == 0) st = conn->exec(insertSql(t.backend, cols), row, nullptr, err);
  if (st == 0) {
    std::string up = insertSql(cur->backend, cols) + " ON CONFLICT (\"SITNAME\", \"ORIGINNODE\", \"ATOMIZE\") DO UPDATE SET ";
    bool first = true;
    for (const std::string &c : cols) {
      // The three key columns have found the row and are equal already, so they are left out of
      // the update.
      if (c == "SITNAME" || c == "ORIGINNODE" || c == "ATOMIZE") continue;
      up += (first ? "" : ", ") + quoteName(c) + " = excluded." + quoteName(c);
      first = false;
    }
    st = conn->exec(up, row, nullptr, err);
  }
  if (st == 0) st = txn.commit(err);
  return st;
}

// The value compared with column col by "col = value" in the top AND chain, if any.
bool conditionValue(const HubPred *pr, const char *col, const std::vector<HubParam> &markers, std::string *out) {
  if (pr == nullptr) return false;
  if (pr->kind == HubPred::Compare && pr->column == col && pr->op == "=") {
    HubParam p = param(pr->value, pr->colType, true, markers);
    *out = p.isInt ? std::to_string(p.i) : p.s;
    return true;
  }
  if (pr->kind == HubPred::And) {
    for (const auto &k : pr->kids) {
      // The first match from the left wins when the column is compared more than once.
      if (conditionValue(k.get(), col, markers, out)) return true;
    }
  }
  return false;
}

std::string cut(const std::string &s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// The column of each hub table that names who did what a row records.
struct ActingUserColumn {
  const char *table;
  const char *column;
};
const ActingUserColumn kActingUserColumns[] = {
    {"O4SRV.CLACTLCL", "ACTSECURE"}, {"O4SRV.CLACTRMT", "ACTSECURE"}, {"O4SRV.TOBJACCL", "LSTUSRPRF"},
    {"O4SRV.TOPRMSGS", "USERID"},    {"O4SRV.TTHRSOVR", "USERID"},
};
constexpr size_t kActingUserWidth = 10;  // the width of every acting-user column

const char *actingUserColumn(const HubTable &t) {
  for (const ActingUserColumn &a : kActingUserColumns)
    if (t.full == a.table) return a.column;
  return nullptr;
}

// True when value names the logged-on user: the whole user id, or the part of it that the
// column holds (the server writes user ids cut to the column's width).
bool namesActor(const HubParam &value, const HubActor &actor) {
  if (value.isInt) return false;
  std::string v = rtrim(value.s);
  // A 12-character user ABCDEFGHIJKL may also be written as ABCDEFGHIJ, its first 10 characters.
  // Letter case must agree.
  return v == actor.user || v == cut(actor.user, kActingUserWidth);
}

// Every comparison of column in the predicate, wherever it sits (AND, OR, parentheses).
void collectCompares(const HubPred *pr, const std::string &column, std::vector<const HubPred *> *out) {
  if (pr == nullptr) return;
  if (pr->kind == HubPred::Compare && pr->column == column) out->push_back(pr);
  // Comparisons and settings have no kids, so the walk ends at them. Its depth is bounded by the
  // parser's limit on nesting.
  for (const auto &k : pr->kids) collectCompares(k.get(), column, out);
}

// On a path whose user was validated, a statement may record only that user as acting user:
// a command's ACTSECURE conditions and every acting-user value written must name that user.
// The server's own logon has no user, so it can name nobody. 0, or HUBSQL_NOT_ALLOWED.
int32_t checkActor(const HubPlan &plan, const std::vector<HubParam> &markers, const HubActor &actor,
                   std::string *err) {
  if (!actor.validated || plan.table == nullptr) return 0;
  const char *column = actingUserColumn(*plan.table);
  if (column == nullptr) return 0;
  auto refuse = [&](const std::string &named) {
    if (err) *err = std::string(column) + " names '" + cut(named, 64) + "', not the logged-on user";
    return HUBSQL_NOT_ALLOWED;
  };
  if (plan.st.kind == HubStatement::Select) {
    if (!plan.runsCommand) return 0;  // reading the rows acts for nobody
    std::vector<const HubPred *> compares;
    collectCompares(plan.st.where.get(), column, &compares);
    for (const HubPred *pr : compares) {
      HubParam p = param(pr->value, pr->colType, true, markers);
      // An operator other than "=" is refused too: <> or LIKE would name people other than the
      // logged-on user even if the value itself were right.
      if (pr->op != "=" || !namesActor(p, actor)) return refuse(p.isInt ? std::to_string(p.i) : p.s);
    }
    return 0;
  }
  if (plan.st.kind == HubStatement::Insert || plan.st.kind == HubStatement::Update) {
    for (size_t i = 0; i < plan.targetIndex.size() && i < plan.st.values.size(); i++) {
      const HubColumn &c = plan.table->columns[static_cast<size_t>(plan.targetIndex[i])];
      // A column left out of the statement is not looked at here; an INSERT then stores it with
      // its default, an empty text.
      if (c.name != column) continue;
      HubParam p = param(plan.st.values[i], c.type, true, markers);
      if (!namesActor(p, actor)) return refuse(p.isInt ? std::to_string(p.i) : p.s);
    }
  }
  return 0;
}

// Runs a command of a command table; the outcome row's sequence number goes to *seq. The acting
// user is the validated user of the path, else the statement's ACTSECURE condition.
int32_t runCommand(HubConn *conn, const HubPlan &plan, const std::vector<HubParam> &markers, const HubActor &actor,
                   bool inTxn, int64_t *seq, std::string *err) {
  std::string cmd, user;
  (void)conditionValue(plan.st.where.get(), "CLCMD", markers, &cmd);
  if (actor.validated) {
    user = actor.user;
  } else {
    (void)conditionValue(plan.st.where.get(), "ACTSECURE", markers, &user);
  }
  // Cut to the column's width here, since this row is written directly and does not pass through
  // checkRow().
  user = cut(rtrim(user), kActingUserWidth);
  if (cmd.size() > 2048) {
    if (err) *err = "command longer than 2048 bytes";
    return HUBSQL_BAD_VALUE;
  }
  int32_t outcome = 0;
  std::string result;
  Txn txn(conn, inTxn);
  int32_t st = txn.begin(err);
  if (st != 0) return st;
  std::string now = timeStamp(false);
  if (cmd.rfind("message:", 0) == 0) {
    std::string body = cmd.substr(8), sev, cat, msg = body;
    const std::string kSev = "severity=", kCat = ";Category=", kMsg = ";message=";
    // "message:severity=2;Category=Ops;message=Disk full" gives 2, Ops and Disk full. If one of
    // the three marks is missing or out of order, the whole body is stored as the message, with
    // severity and category empty. The body starts with severity=, so c is at least 9 and the
    // lengths computed below cannot go negative.
    if (body.rfind(kSev, 0) == 0) {
      size_t c = body.find(kCat);
      size_t m = c == std::string::npos ? std::string::npos : body.find(kMsg, c + kCat.size());
      if (m != std::string::npos) {
        sev = body.substr(kSev.size(), c - kSev.size());
        cat = body.substr(c + kCat.size(), m - c - kCat.size());
        msg = body.substr(m + kMsg.size());
      }
    }
    st = conn->exec(insertSql("O4SRV_TOPRMSGS", {"MSGTIME", "USERID", "SEVERITY", "CATEGORY", "MESSAGE"}),
                    {HubParam::text(now), HubParam::text(user), HubParam::text(cut(sev, 16)),
                     HubParam::text(cut(cat, 32)), HubParam::text(msg)},
                    nullptr, err);
    result = "Message recorded";
  } else if (cmd.rfind("thresh:", 0) == 0) {
    std::string doc = cmd.substr(7);
    size_t first = doc.find_first_not_of(" \t\r\n");
    // Only the first character that is not blank is looked at; the document is not parsed here.
    if (first == std::string::npos || doc[first] != '<') {
      outcome = 1;
      result = "Threshold override is not an XML document";
    } else {
      st = conn->exec(insertSql("O4SRV_TTHRSOVR", {"OVRTIME", "USERID", "OVERRIDES"}),
                      {HubParam::text(now), HubParam::text(user), HubParam::text(doc)}, nullptr, err);
      result = "Threshold override recorded";
    }
  } else {
    // An unknown command is no SQL error. The statement succeeds, and its outcome row tells the
    // client what happened.
    outcome = 1;
    result = "Unknown command";
  }
  if (st == 0) {
    // The block closes the cursor before the commit that follows. RETURNING gives the number of
    // this very row, so the caller reads back its own outcome even when other commands run at the
    // same time.
    std::unique_ptr<HubCursor> c;
    st = conn->query(insertSql(plan.table->backend, {"ACTSECURE", "CLCMD", "CMDSTATUS", "CMDRESULT"}) +
                         " RETURNING \"KSH_SEQ\"",
                     {HubParam::text(user), HubParam::text(cmd), HubParam::integer(outcome), HubParam::text(result)},
                     &c, err);
    bool row = false;
    if (st == 0) st = c->next(&row, err);
    if (st == 0 && row) *seq = c->intAt(0);
  }
  if (st == 0) st = txn.commit(err);
  KSH_TRC(KSH_TRC_DETAIL, "Command in %s by '%s': %s", plan.table->full.c_str(), user.c_str(), result.c_str());
  return st;
}

int32_t runPlanOnConn(HubConn *conn, HubDatabase *db, const HubPlan &plan, const std::vector<HubParam> &markers,
                      const HubActor &actor, bool inTxn, std::unique_ptr<HubCursor> *cursor, std::string *err) {
  // Checked before anything is sent, so a refused statement leaves no trace in the database.
  int32_t refused = checkActor(plan, markers, actor, err);
  if (refused != 0) return refused;
  const HubTable &t = *plan.table;
  std::string hubNode;
  {
    std::lock_guard<std::mutex> lk(db->mu);
    hubNode = db->nodeId;
  }
  const char *like = conn->likeSuffix();
  std::string sql;
  std::vector<HubParam> params;
  bool haveWhere = false;
  // Rows of product tables and of the per-node table are narrowed to what the statement reaches.
  auto narrow = [&](bool *none) -> int32_t {
    *none = false;
    if (t.kind == HubTableKind::Product) {
      std::vector<std::string> systems;
      int32_t st = route(conn, plan, hubNode, &systems, err);
      if (st != 0) return st;
      if (systems.empty()) {
        *none = true;
        return 0;
      }
      sql += " WHERE \"ORIGINNODE\" IN " + inList(systems, &params);
      haveWhere = true;
    } else if (t.role == HubTableRole::PerNode) {
      sql += " WHERE \"KSH_NODE\" IN " + inList(atNodes(plan, hubNode), &params);
      haveWhere = true;
    }
    return 0;
  };
  bool none = false;
  int32_t st = 0;
  switch (plan.st.kind) {
    case HubStatement::Select: {
      if (t.role == HubTableRole::Clock) {
        // There is no stored table behind the clock. The time is bound as a parameter and wrapped
        // in a one-column subquery, so the client's column list and WHERE work on it as on a
        // table.
        sql = "SELECT " + selectList(plan) + " FROM (SELECT CAST(? AS TEXT) AS \"TIMESTAMP\") \"U\"";
        params.push_back(HubParam::text(timeStamp(true)));
        writeWhere(plan, like, markers, false, &sql, &params);
        return conn->query(sql, params, cursor, err);
      }
      if (plan.runsCommand) {
        int64_t seq = 0;
        // The command runs once, before its row is read. The client's WHERE is not applied to the
        // result; the sequence number picks out exactly the new row.
        st = runCommand(conn, plan, markers, actor, inTxn, &seq, err);
        if (st != 0) return st;
        return conn->query("SELECT " + selectList(plan) + " FROM " + quoteName(t.backend) + " WHERE \"KSH_SEQ\" = ?",
                           {HubParam::integer(seq)}, cursor, err);
      }
      sql = "SELECT " + selectList(plan) + " FROM " + quoteName(t.backend);
      st = narrow(&none);
      // With no system reached the cursor stays empty, and HubRun::fetch() reports that as the end
      // of the rows.
      if (st != 0 || none) return st;
      writeWhere(plan, like, markers, haveWhere, &sql, &params);
      sql += t.isHistory ? " ORDER BY \"WRITETIME\", \"KSH_SEQ\"" : " ORDER BY \"KSH_SEQ\"";
      return conn->query(sql, params, cursor, err);
    }
    case HubStatement::Insert: {
      std::vector<HubParam> row = insertRow(plan, markers);
      st = checkRow(t, row, err);
      if (st != 0) return st;
      if (t.role == HubTableRole::StatusHistory) return insertStatus(conn, plan, row, inTxn, err);
      std::vector<std::string> cols = columnNames(t);
      if (t.role == HubTableRole::AccessList) {
        int idx = t.find("LSTDATE");
        // A missing or blank change date is filled with the present local time; a date given by
        // the client is kept.
        if (idx >= 0 && rtrim(row[static_cast<size_t>(idx)].s).empty()) row[static_cast<size_t>(idx)].s = timeStamp(false);
      }
      if (t.role == HubTableRole::PerNode) {
        cols.push_back("KSH_NODE");
        // A new row belongs to one node: the first one named in AT, or the hub itself without AT.
        row.push_back(HubParam::text(atNodes(plan, hubNode).front()));
      }
      return conn->exec(insertSql(t.backend, cols), row, nullptr, err);
    }
    case HubStatement::Update: {
      sql = "UPDATE " + quoteName(t.backend) + " SET ";
      for (size_t i = 0; i < plan.targetIndex.size(); i++) {
        const HubColumn &c = t.columns[static_cast<size_t>(plan.targetIndex[i])];
        HubParam p = param(plan.st.values[i], c.type, true, markers);
        // Literals passed these tests at compile time, so this is for marker values. The ranges of
        // integers were checked in HubRun::open().
        if (p.isInt != isIntType(c.type) ||
            (!p.isInt && p.s.size() > static_cast<size_t>(c.cap))) {
          if (err) *err = "value does not fit column " + c.name;
          return HUBSQL_BAD_VALUE;
        }
        sql += (i ? ", " : "") + quoteName(c.name) + " = ?";
        params.push_back(std::move(p));
      }
      // The question marks of SET come first in the text, then those of the system filter, then
      // those of the client's WHERE; the parameters are appended in that same order.
      st = narrow(&none);
      if (st != 0 || none) return st;
      writeWhere(plan, like, markers, haveWhere, &sql, &params);
      return conn->exec(sql, params, nullptr, err);
    }
    case HubStatement::Delete: {
      sql = "DELETE FROM " + quoteName(t.backend);
      st = narrow(&none);
      if (st != 0 || none) return st;
      writeWhere(plan, like, markers, haveWhere, &sql, &params);
      return conn->exec(sql, params, nullptr, err);
    }
  }
  return HUBSQL_SYNTAX_ERROR;
}

}  // namespace

struct HubRun::State {
  std::shared_ptr<HubDatabase> db;
  std::shared_ptr<const HubPlan> plan;
  // The cursor is declared after the lease so that it is destroyed first, since it may still be
  // reading through the leased connection. close() keeps the same order.
  Lease lease;
  std::unique_ptr<HubCursor> cursor;
  bool open = false;
};

HubRun::HubRun() : s_(new State) {}
HubRun::~HubRun() { close(); }

bool HubRun::isOpen() const { return s_->open; }

void HubRun::close() {
  s_->cursor.reset();
  s_->lease.reset();
  s_->open = false;
}

int32_t HubRun::open(const std::shared_ptr<HubDatabase> &db, const std::shared_ptr<const HubPlan> &plan,
                     const sqlda *input, const HubActor &actor, std::string *err) {
  // Opening again ends the run before it. Inputs are read and checked before a connection is
  // leased, so bad ones cost the pool nothing.
  close();
  std::vector<HubParam> markers;
  int32_t st = readInputs(*plan, input, &markers, err);
  if (st != 0) return st;
  // Marker values must fit the columns they go to, as literals must.
  for (size_t i = 0; i < markers.size(); i++) {
    const HubColumn &c = plan->inputs[i];
    if (isIntType(c.type) && markers[i].isInt) {
      int64_t lo, hi;
      rangeOf(c.type, &lo, &hi);
      if (markers[i].i < lo || markers[i].i > hi) {
        if (err) *err = "input value out of range for " + c.name;
        return HUBSQL_BAD_VALUE;
      }
    }
  }
  st = s_->lease.take(db, err);
  if (st != 0) return st;
  s_->db = db;
  // The plan is kept for the life of the run because fetch() reads the output columns from it,
  // even if the plan cache drops it meanwhile.
  s_->plan = plan;
  st = runPlanOnConn(s_->lease.get(), db.get(), *plan, markers, actor, false, &s_->cursor, err);
  if (st != 0) {
    // Brings the connection back, and with it the rollback of whatever the failed statement had
    // begun.
    close();
    return st;
  }
  s_->open = true;
  // Without rows to read through it, the connection goes back at once.
  if (!s_->cursor || !s_->lease.get()->cursorsUseConnection()) s_->lease.reset();
  return 0;
}

int32_t HubRun::fetch(sqlda *out, std::string *err) {
  if (!s_->open) return HUBSQL_BAD_STATE;
  // No cursor means a statement without rows, a SELECT that reached no system, or rows already
  // read to the end. The run stays open in these cases, so repeated calls give the same answer
  // until close().
  if (!s_->cursor) return HUBSQL_NO_MORE_ROWS;
  bool row = false;
  int32_t st = s_->cursor->next(&row, err);
  if (st != 0 || !row) {
    // At the end of the rows or on an error the connection goes back at once and does not wait for
    // the client to close.
    s_->cursor.reset();
    s_->lease.reset();
    return st != 0 ? st : HUBSQL_NO_MORE_ROWS;
  }
  const HubPlan &plan = *s_->plan;
  size_t n = plan.outputs.size();
  // The description must have room for at least the plan's columns; one made by HubEng_NewSqlda()
  // from the same outputs fits.
  if (out == nullptr || out->sqld < 0 || static_cast<size_t>(out->sqld) < n) return HUBSQL_BAD_VALUE;
  for (size_t i = 0; i < n; i++) {
    const HubColumn &c = plan.outputs[i];
    sqlvar &v = out->sqlvar[i];
    if (v.sqldata == nullptr || v.capacity < c.cap) return HUBSQL_BAD_VALUE;
    unsigned char *d = reinterpret_cast<unsigned char *>(v.sqldata);
    int col = static_cast<int>(i);
    if (c.type == 496) {
      // Written with the high byte first, the form readInputs() expects: 258 becomes 00 00 01 02.
      uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(s_->cursor->intAt(col)));
      d[0] = static_cast<unsigned char>(u >> 24);
      d[1] = static_cast<unsigned char>(u >> 16);
      d[2] = static_cast<unsigned char>(u >> 8);
      d[3] = static_cast<unsigned char>(u);
      v.sqllen = 4;
    } else if (c.type == 500) {
      uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(s_->cursor->intAt(col)));
      d[0] = static_cast<unsigned char>(u >> 8);
      d[1] = static_cast<unsigned char>(u);
      v.sqllen = 2;
    } else {
      size_t len = 0;
      const char *text = s_->cursor->textAt(col, &len);
      size_t cap = static_cast<size_t>(c.cap);
      // A stored text longer than the column, which the database itself may allow, is cut so that
      // it cannot overrun the caller's buffer.
      if (len > cap) len = cap;
      std::memcpy(d, text, len);
      if (isFixedChar(c.type)) {
        // Fixed-length texts are stored without padding and get their blanks back here: AB in a
        // CHAR(4) column is returned as AB and two blanks, with length 4. Varying-length texts
        // report their true length.
        std::memset(d + len, ' ', cap - len);
        v.sqllen = c.cap;
      } else {
        v.sqllen = static_cast<int16_t>(len);
      }
    }
  }
  return 0;
}
