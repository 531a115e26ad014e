// The SQLite backend of the hub engine: one connection to one hub database file, in WAL mode with
// a busy timeout so that many connections (and processes) share the file. Statements are prepared
// once per connection and kept; a cursor steps the kept statement directly, so a connection serves
// one cursor at a time (the engine's lease guarantees it).
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/hubeng/hubbackend.h"
#include "platform/ksh_hubtypes.h"
#include "platform/ksh_trace.h"

KSH_TRACE_UNIT("hubsqlt");

namespace {

const int kBusyTimeoutMs = 10000;
const size_t kMaxCachedStatements = 256;

// SQLite result codes that mean the database file is gone or is not a database: for the server
// these are a lost connection to the hub.
bool isLostFile(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

class SqliteConn;

struct CachedStmt {
  sqlite3_stmt *stmt = nullptr;
  bool busy = false;
};

class SqliteCursor : public HubCursor {
 public:
  SqliteCursor(SqliteConn *conn, sqlite3_stmt *stmt, CachedStmt *cached) : conn_(conn), stmt_(stmt), cached_(cached) {}
  ~SqliteCursor() override;
  int32_t next(bool *row, std::string *err) override;
  int64_t intAt(int col) override { return sqlite3_column_int64(stmt_, col); }
  const char *textAt(int col, size_t *len) override {
    const unsigned char *t = sqlite3_column_text(stmt_, col);
    *len = t ? static_cast<size_t>(sqlite3_column_bytes(stmt_, col)) : 0;
    return t ? reinterpret_cast<const char *>(t) : "";
  }

 private:
  SqliteConn *conn_;
  sqlite3_stmt *stmt_;
  CachedStmt *cached_;  // null for a statement prepared for this cursor alone
  bool done_ = false;
};

class SqliteConn : public HubConn {
 public:
  SqliteConn(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
  ~SqliteConn() override {
    for (auto &e : cache_) sqlite3_finalize(e.second.stmt);
    sqlite3_close_v2(db_);
  }
  SqliteConn(const SqliteConn &) = delete;
  SqliteConn &operator=(const SqliteConn &) = delete;

  int32_t status(int rc, std::string *err) {
    if (err) {
      *err = sqlite3_errmsg(db_);
      *err += " (" + path_ + ")";
    }
    if (isLostFile(rc)) {
      healthy_ = false;
      return HUBSQL_LOST_FILE;
    }
    return HUBSQL_DATABASE_ERROR;
  }

  // The kept statement for sql, or a new one just for this use when the kept one is stepping.
  int32_t prepare(const std::string &sql, sqlite3_stmt **stmt, CachedStmt **cached, std::string *err) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.busy) {
      *stmt = it->second.stmt;
      *cached = &it->second;
      it->second.busy = true;
      return 0;
    }
    sqlite3_stmt *s = nullptr;
    bool keep = it == cache_.end() && cache_.size() < kMaxCachedStatements;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                                &s, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(s);
      return status(rc, err);
    }
    *stmt = s;
    *cached = nullptr;
    if (keep) {
      CachedStmt &c = cache_[sql];
      c.stmt = s;
      c.busy = true;
      *cached = &c;
    }
    return 0;
  }

  void release(sqlite3_stmt *stmt, CachedStmt *cached) {
    if (cached == nullptr) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    cached->busy = false;
  }

  int32_t bind(sqlite3_stmt *stmt, const std::vector<HubParam> &params, std::string *err) {
    if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) != params.size()) {
      if (err) *err = "parameter count mismatch";
      return HUBSQL_DATABASE_ERROR;
    }
    for (size_t i = 0; i < params.size(); i++) {
      int idx = static_cast<int>(i) + 1;
      int rc = params[i].isInt ? sqlite3_bind_int64(stmt, idx, params[i].i)
                               : sqlite3_bind_text(stmt, idx, params[i].s.data(), static_cast<int>(params[i].s.size()),
                                                   SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) return status(rc, err);
    }
    return 0;
  }

  // prepare, then bind params; on failure the statement is released again.
  int32_t prepareBound(const std::string &sql, const std::vector<HubParam> &params, sqlite3_stmt **stmt,
                       CachedStmt **cached, std::string *err) {
    int32_t st = prepare(sql, stmt, cached, err);
    if (st != 0) return st;
    st = bind(*stmt, params, err);
    if (st != 0) release(*stmt, *cached);
    return st;
  }

  int32_t query(const std::string &sql, const std::vector<HubParam> &params, std::unique_ptr<HubCursor> *out,
                std::string *err) override {
    sqlite3_stmt *stmt = nullptr;
    CachedStmt *cached = nullptr;
    int32_t st = prepareBound(sql, params, &stmt, &cached, err);
    if (st != 0) return st;
    out->reset(new (std::nothrow) SqliteCursor(this, stmt, cached));
    if (!*out) {
      release(stmt, cached);
      return HUBSQL_NO_MEMORY;
    }
    return 0;
  }

  int32_t exec(const std::string &sql, const std::vector<HubParam> &params, int64_t *changes,
               std::string *err) override {
    sqlite3_stmt *stmt = nullptr;
    CachedStmt *cached = nullptr;
    int32_t st = prepareBound(sql, params, &stmt, &cached, err);
    if (st != 0) return st;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) st = status(rc, err);
    if (st == 0 && changes) *changes = sqlite3_changes64(db_);
    release(stmt, cached);
    return st;
  }

  int32_t script(const std::string &sql, std::string *err) override {
    char *msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      int32_t st = status(rc, err);
      if (err && msg) *err = msg;
      sqlite3_free(msg);
      return st;
    }
    return 0;
  }

  int32_t begin(std::string *err) override { return script("BEGIN IMMEDIATE", err); }
  int32_t commit(std::string *err) override { return script("COMMIT", err); }
  void rollback() override {
    if (!sqlite3_get_autocommit(db_)) {
      std::string ignored;
      (void)script("ROLLBACK", &ignored);
    }
  }
  bool cursorsUseConnection() const override { return true; }
  bool healthy() const override { return healthy_ && fileStillThere(); }
  bool knownBroken() const override { return !healthy_; }
  const char *columnType(int16_t hubType) const override {
    return (hubType == 496 || hubType == 500) ? "INTEGER NOT NULL DEFAULT 0" : "TEXT NOT NULL DEFAULT ''";
  }
  const char *sequenceColumn() const override { return "\"KSH_SEQ\" INTEGER PRIMARY KEY"; }
  const char *likeSuffix() const override { return ""; }
  int32_t lockForCreation(std::string *) override { return 0; }  // BEGIN IMMEDIATE already serialises
  int32_t tableExists(const std::string &name, bool *exists, std::string *err) override {
    std::unique_ptr<HubCursor> c;
    int32_t st = query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {HubParam::text(name)}, &c, err);
    if (st != 0) return st;
    bool row = false;
    st = c->next(&row, err);
    *exists = row;
    return st;
  }

  // The file this connection was opened on must still be the same file: a file removed or
  // replaced under an open connection would otherwise go on answering from the old inode.
  void noteInode() {
    struct stat sb;
    if (::stat(path_.c_str(), &sb) == 0) {
      dev_ = sb.st_dev;
      ino_ = sb.st_ino;
    }
  }
  bool fileStillThere() const {
    struct stat sb;
    return ::stat(path_.c_str(), &sb) == 0 && sb.st_dev == dev_ && sb.st_ino == ino_;
  }
  sqlite3 *db() { return db_; }
  int32_t stepStatus(int rc, std::string *err) { return status(rc, err); }

 private:
  sqlite3 *db_;
  std::string path_;
  std::unordered_map<std::string, CachedStmt> cache_;
  bool healthy_ = true;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

SqliteCursor::~SqliteCursor() { conn_->release(stmt_, cached_); }

int32_t SqliteCursor::next(bool *row, std::string *err) {
  *row = false;
  if (done_) return 0;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    *row = true;
    return 0;
  }
  done_ = true;
  if (rc == SQLITE_DONE) return 0;
  return conn_->stepStatus(rc, err);
}

}  // namespace

void HubSqlite_GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Memory statistics take a global mutex on every allocation; the engine has no use for them.
    // This must happen before the library initialises itself; when someone else already did,
    // the call fails harmlessly.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_initialize();
  });
}

int32_t HubSqlite_Open(const std::string &path, bool create, std::unique_ptr<HubConn> *out, std::string *err) {
  HubSqlite_GlobalInit();
  sqlite3 *db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (err) *err = std::string(db ? sqlite3_errmsg(db) : "cannot open") + " (" + path + ")";
    sqlite3_close_v2(db);
    return HUBSQL_LOST_FILE;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto conn = std::unique_ptr<SqliteConn>(new (std::nothrow) SqliteConn(db, path));
  if (!conn) {
    sqlite3_close_v2(db);
    return HUBSQL_NO_MEMORY;
  }
  // WAL lets readers and one writer work at once; LIKE compares case-sensitively, as on the
  // other backend. Reading the journal mode also proves the file is a database.
  int32_t st = conn->script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA case_sensitive_like=ON;"
                            " PRAGMA foreign_keys=OFF",
                            err);
  if (st != 0) {
    KSH_TRC_ERR("SQLite open of %s failed: %s", path.c_str(), err ? err->c_str() : "");
    return st == HUBSQL_DATABASE_ERROR ? HUBSQL_LOST_FILE : st;
  }
  conn->noteInode();
  *out = std::move(conn);
  return 0;
}
