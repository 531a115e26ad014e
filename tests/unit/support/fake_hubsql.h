// A scripted hub SQL client for unit tests of the hub access and hub model units: installed as
// the table DS_SQLRequest calls, it records every call and answers from the script below. Handles
// are live tokens; a destroyed token is no longer valid.
#pragma once

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/hub/kshdsr.h"

class FakeHubSql {
 public:
  struct Column {
    int16_t type;
    int16_t capacity;
    const char *name = "";  // the column name the result description carries
  };
  // One scripted statement: its result columns and rows (values as text; integers converted).
  struct Result {
    std::vector<Column> columns;
    std::vector<std::vector<std::string>> rows;
    int32_t openStatus = 0;
  };

  // ---- the script ----
  int32_t lookupStatus = 0;
  int32_t lookupMatches = 1;
  std::string lookupNode = "HUBNODE";
  std::string lookupAddress = "sqlite:hub.db";
  std::deque<int32_t> createPathStatus;  // one per createPath, then 0
  std::map<int32_t, int32_t> attrs = {{100, 630}, {110, 12}, {103, 630}, {111, 1},
                                      {112, 0},   {108, 1},  {11, 1},   {12, 1}};
  int32_t getAttrStatus = 0;
  int32_t createRequestStatus = 0;
  std::deque<int32_t> openStatus;  // one per open, then the result's own
  int32_t closeStatus = 0;
  int32_t dropStatus = 0;
  std::vector<Column> inputs;  // input description of every request
  // Results by SQL text; unknown texts have no columns and no rows.
  std::map<std::string, Result> results;
  // Called with the SQL text at each open (for tests that change the script while running).
  std::function<void(const std::string &)> onOpen;

  // ---- what happened ----
  int lookups = 0, createPaths = 0, destroyPaths = 0, prepares = 0, opens = 0, fetches = 0;
  std::vector<std::string> pathTexts;
  std::vector<HubSql_Logon> logons;
  std::vector<std::string> openedSql;
  std::vector<std::string> preparedSql;
  std::vector<std::vector<std::string>> openedInputs;
  std::vector<HubSql_Exit> exits;  // completion exits of asynchronous requests, in creation order
  int fetchFailAfter = -1;  // when >= 0: fetches after this many rows fail with fetchFailStatus
  int32_t fetchFailStatus = HUBSQL_CONNECTION_LOST;

  FakeHubSql() {
    current() = this;
    DS_SetHubSqlApi(&table());
  }
  ~FakeHubSql() {
    DS_SetHubSqlApi(nullptr);
    current() = nullptr;
    for (auto *r : requests_) freeRequest(r);
  }
  int livePaths() const { return static_cast<int>(paths_.size()); }
  int liveRequests() const { return static_cast<int>(requests_.size()); }
  int preparesOf(const std::string &sql) const {
    int n = 0;
    for (auto &s : preparedSql) n += (s == sql);
    return n;
  }
  // The input values of the first open of sql.
  std::vector<std::string> inputsOf(const std::string &sql) const {
    for (size_t i = 0; i < openedSql.size(); ++i)
      if (openedSql[i] == sql) return openedInputs[i];
    return {};
  }
  int opensOf(const std::string &sql) const {
    int n = 0;
    for (auto &s : openedSql) n += (s == sql);
    return n;
  }
  std::mutex mu;  // the fake may be called from many threads

 private:
  struct Req {
    std::string sql;
    sqlda *in = nullptr;
    sqlda *out = nullptr;
    size_t next = 0;
    bool open = false;
  };
  std::set<void *> live_;
  std::set<void *> paths_;
  std::set<Req *> requests_;

  static FakeHubSql *&current() {
    static FakeHubSql *c = nullptr;
    return c;
  }
  static sqlda *makeDA(const std::vector<Column> &cols) {
    size_t n = cols.empty() ? 1 : cols.size();
    sqlda *d = static_cast<sqlda *>(std::calloc(1, 16 + 80 * n));
    d->sqln = d->sqld = static_cast<int16_t>(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      sqlvar &v = d->sqlvar[i];
      v.sqltype = cols[i].type;
      v.capacity = cols[i].capacity;
      v.sqllen = (cols[i].type == 452 || cols[i].type == 1022) ? cols[i].capacity : 0;
      v.sqldata = static_cast<char *>(std::calloc(1, static_cast<size_t>(cols[i].capacity) + 1));
      size_t nl = cols[i].name ? std::strlen(cols[i].name) : 0;
      if (nl > sizeof v.name) nl = sizeof v.name;
      if (nl) std::memcpy(v.name, cols[i].name, nl);
      v.namelen = static_cast<int16_t>(nl);
    }
    return d;
  }
  static void freeDA(sqlda *d) {
    if (!d) return;
    for (int i = 0; i < d->sqln; ++i) std::free(d->sqlvar[i].sqldata);
    std::free(d);
  }
  static void freeRequest(Req *r) {
    freeDA(r->in);
    freeDA(r->out);
    delete r;
  }
  void *token() {
    void *t = std::malloc(1);
    live_.insert(t);
    return t;
  }
  void release(void *t) {
    if (live_.erase(t)) std::free(t);
  }

  static const DS_HubSqlApi &table() {
    static const DS_HubSqlApi t = {
        [](uint32_t, const char *, int32_t *matches, char *node, size_t nodeCap, char *addr, size_t addrCap,
           HubSql_Handle *lookup) -> int32_t {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          ++f->lookups;
          *matches = f->lookupMatches;
          std::snprintf(node, nodeCap, "%s", f->lookupNode.c_str());
          std::snprintf(addr, addrCap, "%s", f->lookupAddress.c_str());
          *lookup = HubSql_Handle{1, f->token()};
          return f->lookupStatus;
        },
        [](HubSql_Handle h) -> int32_t {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          f->release(h.object);
          return 0;
        },
        [](HubSql_Logon *out) { std::memset(out, 0, sizeof *out); },
        [](const char *serverPath, const HubSql_Logon *logon, HubSql_Handle *path) -> int32_t {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          ++f->createPaths;
          f->pathTexts.push_back(serverPath ? serverPath : "");
          f->logons.push_back(*logon);
          int32_t st = 0;
          if (!f->createPathStatus.empty()) {
            st = f->createPathStatus.front();
            f->createPathStatus.pop_front();
          }
          if (st != 0) return st;
          void *t = f->token();
          f->paths_.insert(t);
          *path = HubSql_Handle{1, t};
          return 0;
        },
        [](HubSql_Handle h) -> int32_t {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          ++f->destroyPaths;
          f->paths_.erase(h.object);
          f->release(h.object);
          return 0;
        },
        [](HubSql_Handle, HubSql_AttrList *list) -> int32_t {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          if (f->getAttrStatus != 0) return f->getAttrStatus;
          for (int i = 0; i < list->count; ++i) list->attr[i].value = f->attrs[list->attr[i].id];
          return 0;
        },
        [](HubSql_Handle, const HubSql_AttrList *) -> int32_t { return 0; },
        [](HubSql_Handle, const char *sql, HubSql_Handle *st) -> int32_t {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          ++f->prepares;
          f->preparedSql.push_back(sql);
          Req *r = new Req;
          r->sql = sql;
          f->live_.insert(r);
          *st = HubSql_Handle{2, r};
          return 0;
        },
        [](HubSql_Handle st) {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          if (f->live_.erase(st.object)) delete static_cast<Req *>(st.object);
        },
        [](HubSql_Handle, int32_t, const HubSql_Exit *exit, HubSql_Handle st, HubSql_Handle *req,
           HubSql_Handle *cur) -> int32_t {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          if (f->createRequestStatus != 0) return f->createRequestStatus;
          if (exit) f->exits.push_back(*exit);
          Req *r = new Req;
          r->sql = static_cast<Req *>(st.object)->sql;
          r->in = makeDA(f->inputs);
          auto it = f->results.find(r->sql);
          r->out = makeDA(it == f->results.end() ? std::vector<Column>{} : it->second.columns);
          f->requests_.insert(r);
          f->live_.insert(r);
          *req = HubSql_Handle{3, r};
          *cur = HubSql_Handle{3, r};
          return 0;
        },
        [](HubSql_Handle h, sqlda **in) -> int32_t {
          *in = static_cast<Req *>(h.object)->in;
          return 0;
        },
        [](HubSql_Handle h, sqlda **out) -> int32_t {
          *out = static_cast<Req *>(h.object)->out;
          return 0;
        },
        [](HubSql_Handle h, sqlda *in) -> int32_t {
          FakeHubSql *f = current();
          Req *r = static_cast<Req *>(h.object);
          if (f->onOpen) f->onOpen(r->sql);
          std::lock_guard<std::mutex> g(f->mu);
          ++f->opens;
          f->openedSql.push_back(r->sql);
          std::vector<std::string> vals;
          for (int i = 0; in && i < in->sqld; ++i)
            vals.emplace_back(in->sqlvar[i].sqldata, static_cast<size_t>(in->sqlvar[i].sqllen));
          f->openedInputs.push_back(vals);
          int32_t st = 0;
          if (!f->openStatus.empty()) {
            st = f->openStatus.front();
            f->openStatus.pop_front();
          } else {
            auto it = f->results.find(r->sql);
            if (it != f->results.end()) st = it->second.openStatus;
          }
          if (st == 0) {
            r->open = true;
            r->next = 0;
          }
          return st;
        },
        [](HubSql_Handle h, sqlda *out) -> int32_t {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          ++f->fetches;
          Req *r = static_cast<Req *>(h.object);
          auto it = f->results.find(r->sql);
          if (!r->open) return HUBSQL_BAD_STATE;
          if (f->fetchFailAfter >= 0 && r->next >= static_cast<size_t>(f->fetchFailAfter)) return f->fetchFailStatus;
          if (it == f->results.end() || r->next >= it->second.rows.size()) return HUBSQL_NO_MORE_ROWS;
          const auto &row = it->second.rows[r->next++];
          for (int i = 0; i < out->sqld && i < static_cast<int>(row.size()); ++i) {
            sqlvar &v = out->sqlvar[i];
            size_t n = row[i].size() < static_cast<size_t>(v.capacity) ? row[i].size() : v.capacity;
            if (v.sqltype == 452 || v.sqltype == 1022) {
              std::memset(v.sqldata, ' ', static_cast<size_t>(v.capacity));
              std::memcpy(v.sqldata, row[i].data(), n);
              v.sqllen = v.capacity;
            } else {
              std::memcpy(v.sqldata, row[i].data(), n);
              v.sqllen = static_cast<int16_t>(n);
            }
          }
          return 0;
        },
        [](HubSql_Handle h) -> int32_t {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          static_cast<Req *>(h.object)->open = false;
          return f->closeStatus;
        },
        [](HubSql_Handle h) -> int32_t {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          Req *r = static_cast<Req *>(h.object);
          f->requests_.erase(r);
          f->live_.erase(r);
          freeRequest(r);
          return f->dropStatus;
        },
        [](HubSql_Handle h) -> bool {
          FakeHubSql *f = current();
          std::lock_guard<std::mutex> g(f->mu);
          return h.object != nullptr && f->live_.count(h.object) != 0;
        },
    };
    return t;
  }
};

// Reads a trace file written during a test (KSH_TRACE_FILE).
inline std::string FakeReadFile(const std::string &path) {
  std::string out;
  if (FILE *fp = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    std::fclose(fp);
  }
  return out;
}
