// kshsql: runs one statement of the hub dialect against a hub through the hub SQL client, and
// manages a hub's users.
//
//   kshsql URI "STATEMENT" [VALUE...]   prints the result description and the rows
//   kshsql URI --add-user NAME          reads a password from standard input, stores its hash
//   kshsql URI --validate YES|NO        sets whether the hub validates logons (hubs reached by URI)
//
// URI is a hub database ("sqlite:PATH", created with the demo hub when missing, or
// "postgresql://..."), reached as a remote hub is; "local" means the host's own hub (KSH_HUB_DB).
// VALUEs fill the statement's "?" markers in order. Exit status 0 on success, 1 for a usage
// error, 2 when the hub answers with a status (printed with its text on standard error).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "common/kshversion.h"
#include "platform/hubeng/hubengine.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_hubsql.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kshsql URI \"STATEMENT\" [VALUE...]\n"
               "       kshsql URI --add-user NAME   (password on standard input)\n"
               "       kshsql URI --validate YES|NO\n"
               "       kshsql --version\n"
               "URI: sqlite:PATH, postgresql://..., or local\n");
  return 1;
}

int failed(const char *what, int32_t st) {
  std::fprintf(stderr, "kshsql: %s: status %d (%s)\n", what, st, HubSql_StatusText(st));
  return 2;
}

std::string serverPath(const std::string &uri) {
  if (uri == "local") return "QV/DS:{SERVER=SRVR01 USER=KSH}";
  return "NCS:{SOCKET=" + uri + "} QV/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}";
}

std::string dbUri(const std::string &uri) {
  return uri == "local" ? KSH_SettingString("KSH_HUB_DB") : uri;
}

// Fills input variable v from a command-line text, by the variable's type.
bool setInput(sqlvar *v, const char *text) {
  size_t len = std::strlen(text);
  unsigned char *d = reinterpret_cast<unsigned char *>(v->sqldata);
  if (v->sqltype == 496 || v->sqltype == 500) {
    char *end = nullptr;
    long long n = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0') return false;
    if (v->sqltype == 496) {
      if (n < INT32_MIN || n > INT32_MAX) return false;
      uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(n));
      d[0] = static_cast<unsigned char>(u >> 24);
      d[1] = static_cast<unsigned char>(u >> 16);
      d[2] = static_cast<unsigned char>(u >> 8);
      d[3] = static_cast<unsigned char>(u);
      v->sqllen = 4;
    } else {
      if (n < INT16_MIN || n > INT16_MAX) return false;
      uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(n));
      d[0] = static_cast<unsigned char>(u >> 8);
      d[1] = static_cast<unsigned char>(u);
      v->sqllen = 2;
    }
    return true;
  }
  if (len > static_cast<size_t>(v->capacity)) return false;
  if (v->sqltype == 452 || v->sqltype == 1022) {
    std::memset(d, ' ', static_cast<size_t>(v->capacity));
    std::memcpy(d, text, len);
    v->sqllen = v->capacity;
  } else {
    std::memcpy(d, text, len);
    v->sqllen = static_cast<int16_t>(len);
  }
  return true;
}

void printValue(const sqlvar &v) {
  const unsigned char *d = reinterpret_cast<const unsigned char *>(v.sqldata);
  if (v.sqltype == 496) {
    int32_t n = static_cast<int32_t>((uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3]);
    std::printf("%d", n);
  } else if (v.sqltype == 500) {
    std::printf("%d", static_cast<int16_t>((d[0] << 8) | d[1]));
  } else {
    size_t len = static_cast<size_t>(v.sqllen);
    if (v.sqltype == 452 || v.sqltype == 1022) {
      while (len > 0 && v.sqldata[len - 1] == ' ') len--;
    }
    std::fwrite(v.sqldata, 1, len, stdout);
  }
}

int runStatement(const std::string &uri, const char *sql, int nvalues, char **values) {
  HubSql_Logon logon;
  HubSql_DefaultLogon(&logon);
  HubSql_Handle path, stmt, req, cur;
  int32_t st = HubSql_CreatePath(serverPath(uri).c_str(), &logon, &path);
  if (st != 0) return failed("path", st);
  st = HubSql_PrepareStatement(path, sql, &stmt);
  if (st != 0) return failed("statement", st);
  st = HubSql_CreateRequest(path, 0, nullptr, stmt, &req, &cur);
  if (st != 0) return failed("request", st);
  sqlda *in = nullptr, *out = nullptr;
  if (HubSql_GetInputSQLDA(req, &in) != 0 || HubSql_GetOutputSQLDA(cur, &out) != 0) return failed("request", st);
  if (nvalues != in->sqld) {
    std::fprintf(stderr, "kshsql: the statement has %d input markers, %d values given\n", in->sqld, nvalues);
    return 1;
  }
  for (int i = 0; i < nvalues; i++) {
    if (!setInput(&in->sqlvar[i], values[i])) {
      std::fprintf(stderr, "kshsql: value %d does not fit column %.*s (type %d, capacity %d)\n", i + 1,
                   in->sqlvar[i].namelen, in->sqlvar[i].name, in->sqlvar[i].sqltype, in->sqlvar[i].capacity);
      return 1;
    }
  }
  st = HubSql_Open(req, in);
  if (st != 0) return failed("open", st);
  for (int i = 0; i < out->sqld; i++) {
    const sqlvar &v = out->sqlvar[i];
    std::printf("# %.*s %d %d\n", v.namelen, v.name, v.sqltype, v.capacity);
  }
  long rows = 0;
  for (;;) {
    st = HubSql_Fetch(cur, out);
    if (st == HUBSQL_NO_MORE_ROWS) break;
    if (st != 0) return failed("fetch", st);
    for (int i = 0; i < out->sqld; i++) {
      if (i) std::fputc('|', stdout);
      printValue(out->sqlvar[i]);
    }
    std::fputc('\n', stdout);
    rows++;
  }
  std::printf("(%ld row%s)\n", rows, rows == 1 ? "" : "s");
  (void)HubSql_Close(req);
  (void)HubSql_DropRequest(req);
  HubSql_DestroyStatement(stmt);
  (void)HubSql_DestroyPath(path);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kshsql %s\n", KSH_VERSION_TEXT);
    return 0;
  }
  if (argc < 3) return usage();
  std::string uri = argv[1];
  std::string op = argv[2];
  if (op == "--add-user" || op == "--validate") {
    if (argc != 4) return usage();
    std::shared_ptr<HubDatabase> db;
    std::string err;
    int32_t st = HubEng_Database(dbUri(uri), &db, &err);
    if (st != 0) {
      std::fprintf(stderr, "kshsql: %s\n", err.c_str());
      return failed("database", st);
    }
    if (op == "--validate") {
      std::string v = argv[3];
      if (v != "YES" && v != "NO") return usage();
      st = HubEng_SetValidate(db, v == "YES", &err);
    } else {
      std::string password;
      if (!std::getline(std::cin, password)) {
        std::fprintf(stderr, "kshsql: no password on standard input\n");
        return 1;
      }
      if (!password.empty() && password.back() == '\r') password.pop_back();
      st = HubEng_SetUser(db, argv[3], password, &err);
      std::fill(password.begin(), password.end(), '\0');
    }
    if (st != 0) {
      std::fprintf(stderr, "kshsql: %s\n", err.c_str());
      return failed(op.c_str() + 2, st);
    }
    return 0;
  }
  return runStatement(uri, argv[2], argc - 3, argv + 3);
}
