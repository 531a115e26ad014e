// Helpers of the hub SQL client tests: a temp folder per test, hub database URIs for both backends
// (PostgreSQL only when the test run started a cluster: KSH_TEST_PG_URI), and a small runner that
// takes a statement through the client's calls and collects the description and the rows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ksh_hubsql.h"

namespace hubtest {

inline std::string tempDir(const char *tag) {
  const char *base = std::getenv("KSH_TEST_TMP");
  std::string root = base ? base : "/tmp";
  std::string cmd = "mkdir -p '" + root + "'";
  if (std::system(cmd.c_str()) != 0) return "/tmp";
  static std::atomic<int> n{0};
  std::string dir = root + "/" + tag + "." + std::to_string(getpid()) + "." + std::to_string(n++);
  cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) return "/tmp";
  return dir;
}

inline bool havePg() {
  const char *u = std::getenv("KSH_TEST_PG_URI");
  return u != nullptr && *u != '\0';
}

// A fresh hub database of the backend ("sqlite" or "pg").
inline std::string newHubUri(const std::string &backend, const std::string &dir) {
  static std::atomic<int> n{0};
  if (backend == "pg") {
    std::string u = std::getenv("KSH_TEST_PG_URI");
    return u + (u.find('?') == std::string::npos ? "?" : "&") + "schema=t" + std::to_string(getpid()) + "_" +
           std::to_string(n++);
  }
  return "sqlite:" + dir + "/hub" + std::to_string(n++) + ".db";
}

inline std::string remotePath(const std::string &uri) {
  return "NCS:{SOCKET=" + uri + "} QV/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}";
}

struct Col {
  std::string name;
  int type;
  int cap;
};

struct Result {
  int32_t status = -1;  // first failing status, or 0
  std::vector<Col> cols;
  std::vector<std::vector<std::string>> rows;
};

inline int32_t getBE32(const char *p) {
  const unsigned char *d = reinterpret_cast<const unsigned char *>(p);
  return static_cast<int32_t>((uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3]);
}

inline void putBE32(char *p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<char>(u >> 24);
  p[1] = static_cast<char>(u >> 16);
  p[2] = static_cast<char>(u >> 8);
  p[3] = static_cast<char>(u);
}

// A column value as text: integers in decimal, fixed character data without its trailing blanks.
inline std::string valueText(const sqlvar &v) {
  if (v.sqltype == 496) return std::to_string(getBE32(v.sqldata));
  if (v.sqltype == 500) {
    const unsigned char *d = reinterpret_cast<const unsigned char *>(v.sqldata);
    return std::to_string(static_cast<int16_t>((d[0] << 8) | d[1]));
  }
  std::string s(v.sqldata, static_cast<size_t>(v.sqllen));
  if (v.sqltype == 452 || v.sqltype == 1022) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
  }
  return s;
}

// Sets input variable v from text: integers converted, characters copied.
inline bool setValue(sqlvar &v, const std::string &text) {
  if (v.sqltype == 496) {
    putBE32(v.sqldata, std::atoi(text.c_str()));
    v.sqllen = 4;
    return true;
  }
  if (v.sqltype == 500) {
    int n = std::atoi(text.c_str());
    v.sqldata[0] = static_cast<char>((n >> 8) & 0xff);
    v.sqldata[1] = static_cast<char>(n & 0xff);
    v.sqllen = 2;
    return true;
  }
  if (text.size() > static_cast<size_t>(v.capacity)) return false;
  if (v.sqltype == 452 || v.sqltype == 1022) {
    std::memset(v.sqldata, ' ', static_cast<size_t>(v.capacity));
    std::memcpy(v.sqldata, text.data(), text.size());
    v.sqllen = v.capacity;
  } else {
    std::memcpy(v.sqldata, text.data(), text.size());
    v.sqllen = static_cast<int16_t>(text.size());
  }
  return true;
}

// Prepares, creates, fills, opens, fetches every row, closes and drops.
inline Result run(HubSql_Handle path, const std::string &sql, const std::vector<std::string> &values = {}) {
  Result r;
  HubSql_Handle stmt{}, req{}, cur{};
  r.status = HubSql_PrepareStatement(path, sql.c_str(), &stmt);
  if (r.status != 0) return r;
  r.status = HubSql_CreateRequest(path, 0, nullptr, stmt, &req, &cur);
  if (r.status != 0) {
    HubSql_DestroyStatement(stmt);
    return r;
  }
  sqlda *in = nullptr, *out = nullptr;
  r.status = HubSql_GetInputSQLDA(req, &in);
  if (r.status == 0) r.status = HubSql_GetOutputSQLDA(cur, &out);
  for (size_t i = 0; r.status == 0 && i < values.size(); i++) {
    if (static_cast<int>(i) >= in->sqln || !setValue(in->sqlvar[i], values[i])) r.status = -2;
  }
  if (r.status == 0) r.status = HubSql_Open(req, in);
  if (r.status == 0) {
    for (int i = 0; i < out->sqld; i++) {
      const sqlvar &v = out->sqlvar[i];
      r.cols.push_back(Col{std::string(v.name, static_cast<size_t>(v.namelen)), v.sqltype, v.capacity});
    }
    for (;;) {
      int32_t st = HubSql_Fetch(cur, out);
      if (st == HUBSQL_NO_MORE_ROWS) break;
      if (st != 0) {
        r.status = st;
        break;
      }
      std::vector<std::string> row;
      for (int i = 0; i < out->sqld; i++) row.push_back(valueText(out->sqlvar[i]));
      r.rows.push_back(row);
    }
    (void)HubSql_Close(req);
  }
  (void)HubSql_DropRequest(req);
  HubSql_DestroyStatement(stmt);
  return r;
}

// The first column of every row.
inline std::vector<std::string> firstColumn(const Result &r) {
  std::vector<std::string> v;
  for (const auto &row : r.rows) v.push_back(row.empty() ? "" : row[0]);
  return v;
}

// Opens a path to uri with the server's own logon.
inline int32_t openPath(const std::string &uri, HubSql_Handle *path) {
  HubSql_Logon logon;
  HubSql_DefaultLogon(&logon);
  return HubSql_CreatePath(remotePath(uri).c_str(), &logon, path);
}

inline HubSql_Logon userLogon(const char *user, const char *password) {
  HubSql_Logon l;
  std::memset(&l, 0, sizeof l);
  std::strncpy(l.userid, user, sizeof l.userid);
  std::strncpy(l.password, password, sizeof l.password);
  std::strncpy(l.address, "127.0.0.1", sizeof l.address);
  return l;
}

}  // namespace hubtest
