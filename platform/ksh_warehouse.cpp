// The warehouse behind the history export service: SQLite or PostgreSQL.
#include "platform/ksh_warehouse.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "platform/ksh_trace.h"

KSH_TRACE_UNIT("ksh_warehouse");

namespace {

// Names go into the statements as they stand, so only plain identifiers are accepted.
bool plainName(const std::string &s) {
  if (s.empty() || s.size() > 64 || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool readWhole(const char *path, std::string *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

std::string createSql(const std::string &table, const std::vector<KSH_WarehouseColumn> &cols) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + table + " (";
  for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + cols[i].name + " TEXT";
  return sql + ")";
}

std::string insertSql(const std::string &table, const std::vector<KSH_WarehouseColumn> &cols, bool dollar) {
  std::string sql = "INSERT INTO " + table + " (";
  for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + cols[i].name;
  sql += ") VALUES (";
  for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + (dollar ? "$" + std::to_string(i + 1) : std::string("?"));
  return sql + ")";
}

struct SqliteCloser {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};

int loadSqlite(const char *path, const std::string &table, const std::vector<KSH_WarehouseColumn> &cols,
               const std::vector<std::string> &values) {
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) {
    KSH_TRC_ERR("SQLite warehouse cannot be opened: %s", db ? sqlite3_errmsg(db.get()) : "no memory");
    return KSH_WH_DBERROR;
  }
  sqlite3_busy_timeout(db.get(), 10000);
  char *err = nullptr;
  if (sqlite3_exec(db.get(), createSql(table, cols).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    KSH_TRC_ERR("SQLite warehouse table %s cannot be made: %s", table.c_str(), err ? err : "");
    sqlite3_free(err);
    return KSH_WH_DBERROR;
  }
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db.get(), insertSql(table, cols, false).c_str(), -1, &st, nullptr) != SQLITE_OK) {
    KSH_TRC_ERR("SQLite warehouse insert cannot be prepared: %s", sqlite3_errmsg(db.get()));
    return KSH_WH_DBERROR;
  }
  std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(st);
  for (size_t i = 0; i < values.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()), SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_DONE) {
    KSH_TRC_ERR("SQLite warehouse row refused: %s", sqlite3_errmsg(db.get()));
    return KSH_WH_DBERROR;
  }
  return KSH_WH_OK;
}

struct PgCloser {
  void operator()(PGconn *c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult *r) const { PQclear(r); }
};

void quietNotice(void *, const char *) {}

int loadPostgres(const char *uri, const std::string &table, const std::vector<KSH_WarehouseColumn> &cols,
                 const std::vector<std::string> &values) {
  // The connection parameters beside the URI's own: a short connect time-out.
  const char *keys[] = {"dbname", "connect_timeout", nullptr};
  const char *vals[] = {uri, "10", nullptr};
  std::unique_ptr<PGconn, PgCloser> conn(PQconnectdbParams(keys, vals, 1));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    // libpq's message may name the host and user; the URI itself is not repeated.
    KSH_TRC_ERR("PostgreSQL warehouse cannot be reached");
    return KSH_WH_DBERROR;
  }
  PQsetNoticeProcessor(conn.get(), quietNotice, nullptr);
  std::unique_ptr<PGresult, ResultCloser> made(PQexec(conn.get(), createSql(table, cols).c_str()));
  if (!made || PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
    KSH_TRC_ERR("PostgreSQL warehouse table %s cannot be made: %s", table.c_str(), PQerrorMessage(conn.get()));
    return KSH_WH_DBERROR;
  }
  std::vector<const char *> params;
  std::vector<int> lengths;
  for (const std::string &v : values) {
    params.push_back(v.c_str());
    lengths.push_back(static_cast<int>(v.size()));
  }
  std::unique_ptr<PGresult, ResultCloser> res(PQexecParams(conn.get(), insertSql(table, cols, true).c_str(),
                                                           static_cast<int>(params.size()), nullptr, params.data(),
                                                           lengths.data(), nullptr, 0));
  if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
    KSH_TRC_ERR("PostgreSQL warehouse row refused: %s", PQerrorMessage(conn.get()));
    return KSH_WH_DBERROR;
  }
  return KSH_WH_OK;
}

}  // namespace

int KSH_WarehouseParseMeta(const std::string &text, std::string *table, std::vector<KSH_WarehouseColumn> *columns) {
  table->clear();
  columns->clear();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t tab = text.find('\t', pos);
    std::string item = text.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
    pos = tab == std::string::npos ? text.size() + 1 : tab + 1;
    size_t open = item.find('(');
    if (open == std::string::npos || item.back() != ')') return KSH_WH_BADMETA;
    std::string name = item.substr(0, open);
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
      std::string t = name.substr(0, dot);
      if (!plainName(t) || (!table->empty() && *table != t)) return KSH_WH_BADMETA;
      *table = t;
      name = name.substr(dot + 1);
    }
    char kind[16] = {};
    unsigned long offset = 0, length = 0;
    char tail = 0;
    std::string spec = item.substr(open + 1);
    if (std::sscanf(spec.c_str(), "%15[a-z],%lu,%lu%c", kind, &offset, &length, &tail) != 4 || tail != ')' ||
        std::strcmp(kind, "char") != 0 || !plainName(name) || length == 0)
      return KSH_WH_BADMETA;
    columns->push_back({name, offset, length});
  }
  return table->empty() || columns->empty() ? KSH_WH_BADMETA : KSH_WH_OK;
}

int KSH_WarehouseLoad(const char *warehouse, const char *metaPath, const char *dataPath, const char *keepWhole) {
  KSH_TRC_ENTRY("KSH_WarehouseLoad");
  std::string meta, record, table;
  std::vector<KSH_WarehouseColumn> cols;
  if (!readWhole(metaPath, &meta) || KSH_WarehouseParseMeta(meta, &table, &cols) != KSH_WH_OK) {
    KSH_TRC_ERR("Snapshot metafile \"%s\" missing or malformed", metaPath);
    return KSH_WH_BADMETA;
  }
  if (!readWhole(dataPath, &record)) {
    KSH_TRC_ERR("Snapshot record \"%s\" cannot be read", dataPath);
    return KSH_WH_BADRECORD;
  }
  std::vector<std::string> values;
  for (const KSH_WarehouseColumn &c : cols) {
    if (c.offset + c.length > record.size()) {
      KSH_TRC_ERR("Snapshot record \"%s\" is shorter than its layout", dataPath);
      return KSH_WH_BADRECORD;
    }
    std::string v = record.substr(c.offset, c.length);
    if (keepWhole == nullptr || c.name != keepWhole) {
      size_t end = v.find_last_not_of(' ');
      v.resize(end == std::string::npos ? 0 : end + 1);
    }
    values.push_back(std::move(v));
  }
  int rc;
  if (warehouse != nullptr && std::strncmp(warehouse, "sqlite:", 7) == 0 && warehouse[7] != '\0') {
    rc = loadSqlite(warehouse + 7, table, cols, values);
  } else if (warehouse != nullptr &&
             (std::strncmp(warehouse, "postgresql://", 13) == 0 || std::strncmp(warehouse, "postgres://", 11) == 0)) {
    rc = loadPostgres(warehouse, table, cols, values);
  } else {
    KSH_TRC_ERR("Warehouse setting names no SQLite or PostgreSQL warehouse");
    rc = KSH_WH_BADURI;
  }
  KSH_TRC_EXIT("KSH_WarehouseLoad", rc);
  return rc;
}
