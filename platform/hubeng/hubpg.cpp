// The PostgreSQL backend of the hub engine, through libpq. Each connection has short connect and
// keep-alive time-outs, so that a server that stops or vanishes is noticed within seconds and
// reported as a lost connection. Statements are prepared once per connection (named prepared
// statements) and the rows of a query are read whole, so a cursor does not need the connection.
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hubeng/hubbackend.h"
#include "platform/ksh_hubtypes.h"
#include "platform/ksh_trace.h"

KSH_TRACE_UNIT("hubpg");

namespace {

const size_t kMaxCachedStatements = 256;

// The engine writes "?" markers; PostgreSQL numbers them. The engine's SQL never has a "?"
// inside a quoted name or literal, but quotes are honoured anyway.
std::string numberMarkers(const std::string &sql, int *count) {
  std::string out;
  out.reserve(sql.size() + 16);
  char quote = 0;
  int n = 0;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      out.push_back(c);
    } else if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  *count = n;
  return out;
}

void discardNotice(void *, const char *) {}

// libpq ends the user information at its first "@", so a password holding "@" would spill into
// the host name (and into libpq's messages about that host). Every "@" before the last one of
// the authority is part of the user information, and is handed to libpq percent-encoded.
std::string userInfoEncoded(const std::string &uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  size_t start = scheme + 3;
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string::npos) end = uri.size();
  size_t last = uri.rfind('@', end == 0 ? 0 : end - 1);
  if (last == std::string::npos || last < start) return uri;
  std::string out = uri.substr(0, start);
  for (size_t i = start; i < last; i++) {
    if (uri[i] == '@') {
      out += "%40";
    } else {
      out.push_back(uri[i]);
    }
  }
  out += uri.substr(last);
  return out;
}

// A libpq message as it may be traced: without the URI's secrets, whether libpq repeats them
// as given or in a keyword form, and without its trailing line end.
std::string maskedMessage(const char *msg, const std::vector<std::string> &secrets) {
  std::string out = KSH_MaskSecrets(KSH_MaskValues(msg ? msg : "", secrets));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class PgCursor : public HubCursor {
 public:
  explicit PgCursor(PGresult *res) : res_(res), rows_(PQntuples(res)) {}
  ~PgCursor() override { PQclear(res_); }
  int32_t next(bool *row, std::string *) override {
    *row = ++at_ < rows_;
    return 0;
  }
  int64_t intAt(int col) override { return std::strtoll(PQgetvalue(res_, at_, col), nullptr, 10); }
  const char *textAt(int col, size_t *len) override {
    *len = static_cast<size_t>(PQgetlength(res_, at_, col));
    return PQgetvalue(res_, at_, col);
  }

 private:
  PGresult *res_;
  int rows_;
  int at_ = -1;
};

class PgConn : public HubConn {
 public:
  PgConn(PGconn *c, std::vector<std::string> secrets) : conn_(c), secrets_(std::move(secrets)) {}
  ~PgConn() override { PQfinish(conn_); }
  PgConn(const PgConn &) = delete;
  PgConn &operator=(const PgConn &) = delete;

  // The status of a failed result: a lost connection when the connection broke or the server
  // says it is going away; otherwise the database refused the statement.
  int32_t failure(PGresult *res, std::string *err) {
    const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (err) {
      const char *msg = res ? PQresultErrorMessage(res) : nullptr;
      *err = maskedMessage((msg && *msg) ? msg : PQerrorMessage(conn_), secrets_);
    }
    bool lost = PQstatus(conn_) != CONNECTION_OK ||
                (state && (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0));
    if (lost) {
      healthy_ = false;
      return HUBSQL_LOST_DROPPED;
    }
    return HUBSQL_DATABASE_ERROR;
  }

  int32_t run(const std::string &sql, const std::vector<HubParam> &params, PGresult **out, std::string *err) {
    auto it = names_.find(sql);
    std::string name;
    if (it == names_.end()) {
      int count = 0;
      std::string text = numberMarkers(sql, &count);
      if (static_cast<size_t>(count) != params.size()) {
        if (err) *err = "parameter count mismatch";
        return HUBSQL_DATABASE_ERROR;
      }
      if (names_.size() >= kMaxCachedStatements) {
        PGresult *r = PQexec(conn_, "DEALLOCATE ALL");
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        int32_t st = ok ? 0 : failure(r, err);
        PQclear(r);
        if (!ok) return st;
        names_.clear();
      }
      name = "k" + std::to_string(++serial_);
      PGresult *r = PQprepare(conn_, name.c_str(), text.c_str(), count, nullptr);
      bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      int32_t st = ok ? 0 : failure(r, err);
      PQclear(r);
      if (!ok) return st;
      names_.emplace(sql, name);
    } else {
      name = it->second;
    }
    std::vector<std::string> texts(params.size());
    std::vector<const char *> values(params.size());
    for (size_t i = 0; i < params.size(); i++) {
      texts[i] = params[i].isInt ? std::to_string(params[i].i) : params[i].s;
      values[i] = texts[i].c_str();
    }
    PGresult *r = PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                 values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) {
      int32_t st = failure(r, err);
      PQclear(r);
      return st;
    }
    *out = r;
    return 0;
  }

  int32_t query(const std::string &sql, const std::vector<HubParam> &params, std::unique_ptr<HubCursor> *out,
                std::string *err) override {
    PGresult *r = nullptr;
    int32_t st = run(sql, params, &r, err);
    if (st != 0) return st;
    out->reset(new (std::nothrow) PgCursor(r));
    if (!*out) {
      PQclear(r);
      return HUBSQL_NO_MEMORY;
    }
    return 0;
  }

  int32_t exec(const std::string &sql, const std::vector<HubParam> &params, int64_t *changes,
               std::string *err) override {
    PGresult *r = nullptr;
    int32_t st = run(sql, params, &r, err);
    if (st != 0) return st;
    if (changes) *changes = std::strtoll(PQcmdTuples(r), nullptr, 10);
    PQclear(r);
    return 0;
  }

  int32_t script(const std::string &sql, std::string *err) override {
    PGresult *r = PQexec(conn_, sql.c_str());
    ExecStatusType s = PQresultStatus(r);
    int32_t st = (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) ? 0 : failure(r, err);
    PQclear(r);
    return st;
  }

  int32_t begin(std::string *err) override { return script("BEGIN", err); }
  int32_t commit(std::string *err) override { return script("COMMIT", err); }
  void rollback() override {
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      std::string ignored;
      (void)script("ROLLBACK", &ignored);
    }
  }
  bool cursorsUseConnection() const override { return false; }
  bool healthy() const override { return healthy_ && PQstatus(conn_) == CONNECTION_OK; }
  const char *columnType(int16_t hubType) const override {
    if (hubType == 496) return "INTEGER NOT NULL DEFAULT 0";
    if (hubType == 500) return "SMALLINT NOT NULL DEFAULT 0";
    return "TEXT COLLATE \"C\" NOT NULL DEFAULT ''";
  }
  const char *sequenceColumn() const override { return "\"KSH_SEQ\" BIGSERIAL PRIMARY KEY"; }
  const char *likeSuffix() const override { return " ESCAPE ''"; }
  int32_t lockForCreation(std::string *err) override {
    // One creation at a time on the whole server: hubs in several schemas of one database
    // would otherwise race on the catalog.
    int32_t st = script("SELECT pg_advisory_xact_lock(4711, 1)", err);
    if (st == 0 && !schema_.empty()) st = script("CREATE SCHEMA IF NOT EXISTS \"" + schema_ + "\"", err);
    return st;
  }
  int32_t tableExists(const std::string &name, bool *exists, std::string *err) override {
    std::unique_ptr<HubCursor> c;
    int32_t st = query(
        "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?",
        {HubParam::text(name)}, &c, err);
    if (st != 0) return st;
    bool row = false;
    st = c->next(&row, err);
    *exists = row;
    return st;
  }

  void setSchema(const std::string &s) { schema_ = s; }

 private:
  PGconn *conn_;
  std::vector<std::string> secrets_;  // the URI's secret values, masked in every message
  std::unordered_map<std::string, std::string> names_;
  unsigned long serial_ = 0;
  bool healthy_ = true;
  std::string schema_;
};

bool validSchemaName(const std::string &s) {
  if (s.empty() || s.size() > 63) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

}  // namespace

int32_t HubPg_Open(const std::string &uri, const std::string &schema, std::unique_ptr<HubConn> *out,
                   std::string *err) {
  if (!schema.empty() && !validSchemaName(schema)) {
    if (err) *err = "schema name must be 1 to 63 letters, digits or _";
    return HUBSQL_HUB_NOT_FOUND;
  }
  // Later keywords override what the URI says: a dead server must be noticed within seconds.
  const char *keys[] = {"dbname",           "connect_timeout",    "keepalives",       "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout", "application_name",
                        "client_encoding",  nullptr};
  std::string given = userInfoEncoded(uri);
  // The secrets as written and as handed to libpq (with the "@" encoded), longest first.
  std::vector<std::string> secrets = KSH_SecretValues(uri);
  for (const std::string &v : KSH_SecretValues(given)) secrets.push_back(v);
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  const char *vals[] = {given.c_str(), "5", "1", "5", "2", "2", "5000", "kshhub", "UTF8", nullptr};
  PGconn *c = PQconnectdbParams(keys, vals, 1);
  if (c == nullptr) return HUBSQL_NO_MEMORY;
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = maskedMessage(PQerrorMessage(c), secrets);
    PQfinish(c);
    KSH_TRC(KSH_TRC_DETAIL, "PostgreSQL connection failed: %s", msg.c_str());
    if (err) *err = msg;
    return HUBSQL_LOST_CONNECT;
  }
  PQsetNoticeProcessor(c, discardNotice, nullptr);
  auto conn = std::unique_ptr<PgConn>(new (std::nothrow) PgConn(c, std::move(secrets)));
  if (!conn) {
    PQfinish(c);
    return HUBSQL_NO_MEMORY;
  }
  conn->setSchema(schema);
  // Plans made for the actual values: a generic plan of a routed query cannot tell that all rows
  // match and sorts them all.
  std::string setup =
      "SET client_min_messages = warning; SET plan_cache_mode = force_custom_plan; SET statement_timeout = 60000";
  if (!schema.empty()) setup += "; SET search_path TO \"" + schema + "\"";
  int32_t st = conn->script(setup, err);
  if (st != 0) return st;
  *out = std::move(conn);
  return 0;
}

std::vector<std::string> HubPg_HiddenParameters() {
  std::vector<std::string> out;
  PQconninfoOption *options = PQconndefaults();
  if (options == nullptr) return out;
  for (PQconninfoOption *o = options; o->keyword != nullptr; o++) {
    if (o->dispchar != nullptr && std::strchr(o->dispchar, '*') != nullptr) out.push_back(o->keyword);
  }
  PQconninfoFree(options);
  return out;
}
