// The backends of the hub engine: one connection to a SQL database (SQLite file or PostgreSQL
// server) that runs the SQL the engine writes, with every value bound as a parameter. The engine
// writes SQL that both backends accept (double-quoted names, "?" markers that the PostgreSQL
// backend numbers), so the same statement gives the same rows on both.
//
// A connection is used by one thread at a time (the engine leases it from its database's pool).
// Statuses: 0; 150 to 199 when the database cannot be reached or the connection broke (the
// connection must then be discarded); HUBSQL_DATABASE_ERROR when the database refused the
// statement, with its message in *err.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One bound value: an integer or a text.
struct HubParam {
  bool isInt = false;
  int64_t i = 0;
  std::string s;
  static HubParam text(std::string v) {
    HubParam p;
    p.s = std::move(v);
    return p;
  }
  static HubParam integer(int64_t v) {
    HubParam p;
    p.isInt = true;
    p.i = v;
    return p;
  }
};

// The rows of one query, read forward once. Column values stay valid until the next call of next.
class HubCursor {
 public:
  virtual ~HubCursor() = default;
  // 0 with *row true for a row, *row false at the end; or a status.
  [[nodiscard]] virtual int32_t next(bool *row, std::string *err) = 0;
  virtual int64_t intAt(int col) = 0;
  // The text of a column, not terminated; *len its length in bytes.
  virtual const char *textAt(int col, size_t *len) = 0;
};

class HubConn {
 public:
  virtual ~HubConn() = default;
  // Runs a query. The cursor may need this connection until it is destroyed (usesConnection):
  // the caller keeps the connection leased for as long as the cursor lives.
  [[nodiscard]] virtual int32_t query(const std::string &sql, const std::vector<HubParam> &params,
                                      std::unique_ptr<HubCursor> *out, std::string *err) = 0;
  // Runs a statement without rows; *changes (may be null) receives the number of rows changed.
  [[nodiscard]] virtual int32_t exec(const std::string &sql, const std::vector<HubParam> &params, int64_t *changes,
                                     std::string *err) = 0;
  // Runs trusted text of one or more statements without parameters (schema creation).
  [[nodiscard]] virtual int32_t script(const std::string &sql, std::string *err) = 0;
  // Transactions: write transactions take the database's write lock at once.
  [[nodiscard]] virtual int32_t begin(std::string *err) = 0;
  [[nodiscard]] virtual int32_t commit(std::string *err) = 0;
  virtual void rollback() = 0;
  // True while the cursors of this backend read through the connection.
  virtual bool cursorsUseConnection() const = 0;
  // False once the connection is known to be broken.
  virtual bool healthy() const = 0;
  // True when the connection already failed; unlike !healthy() this looks at nothing outside
  // the connection (a SQLite file that vanished meanwhile is found by the next healthy()).
  virtual bool knownBroken() const { return !healthy(); }
  // The DDL type of a column of the given hub type; the sequence column's definition.
  virtual const char *columnType(int16_t hubType) const = 0;
  virtual const char *sequenceColumn() const = 0;
  // Written after "LIKE ?" so that no character of the pattern is an escape character.
  virtual const char *likeSuffix() const = 0;
  // Serialises schema creation among every process that shares the database (inside begin()).
  [[nodiscard]] virtual int32_t lockForCreation(std::string *err) = 0;
  // True when the table exists.
  [[nodiscard]] virtual int32_t tableExists(const std::string &name, bool *exists, std::string *err) = 0;
};

// Opens a SQLite connection to the file at path; create allows a new file. Statuses as above:
// a missing file without create, or a file that is not a database, is a lost connection (152).
[[nodiscard]] int32_t HubSqlite_Open(const std::string &path, bool create, std::unique_ptr<HubConn> *out,
                                     std::string *err);

// Opens a PostgreSQL connection from a libpq URI; schema (may be empty) becomes the search path
// and is created when missing. The user information reaches up to the last "@" before the host
// (a password may hold "@"). Every message in *err, of this call and of the connection's later
// statements, has the URI's secrets masked (KSH_MaskSecrets and KSH_MaskValues).
[[nodiscard]] int32_t HubPg_Open(const std::string &uri, const std::string &schema, std::unique_ptr<HubConn> *out,
                                 std::string *err);

// The connection parameters that libpq itself hides (PQconndefaults marks them with "*"), for
// checking that the trace masks every one of them.
std::vector<std::string> HubPg_HiddenParameters();

// Process-wide set-up of the SQLite library (memory statistics off); idempotent.
void HubSqlite_GlobalInit();
