// Rows per second of a 10,000-row SELECT read through the hub SQL client (HubSql_Open and
// HubSql_Fetch into the result description), against plain library loops over the same table:
// a sqlite3 step loop for SQLite, PQexec and PQgetvalue for PostgreSQL, once as a scan of the
// whole table and once with the query the engine itself sends. One run of each, the best of a
// few repetitions; the ratios client/plain are printed (1.0 = as fast as the library).
//
//   bench_hubsql [--rows N] [--repeat R] [--pg URI]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/hubeng/hubengine.h"
#include "platform/hubeng/hubrawscan.h"
#include "platform/ksh_hubsql.h"

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void putBE32(char *p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<char>(u >> 24);
  p[1] = static_cast<char>(u >> 16);
  p[2] = static_cast<char>(u >> 8);
  p[3] = static_cast<char>(u);
}

void setText(sqlvar &v, const std::string &s) {
  std::memset(v.sqldata, ' ', static_cast<size_t>(v.capacity));
  std::memcpy(v.sqldata, s.data(), s.size());
  v.sqllen = v.capacity;
}

bool check(int32_t st, const char *what) {
  if (st == 0) return true;
  std::fprintf(stderr, "bench_hubsql: %s: status %d (%s)\n", what, st, HubSql_StatusText(st));
  return false;
}

// Fills the hub's KXX.DISK with rows for the hub's own system through the client.
bool fill(HubSql_Handle path, int rows) {
  HubSql_Handle stmt, req, cur;
  if (!check(HubSql_PrepareStatement(path,
                                     "INSERT INTO KXX.DISK (ORIGINNODE, MOUNTPT, TOTALMB, FREEMB, FREEPCT, STATUS, "
                                     "TIMESTAMP) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                     &stmt),
             "prepare insert"))
    return false;
  if (!check(HubSql_CreateRequest(path, 0, nullptr, stmt, &req, &cur), "create insert")) return false;
  sqlda *in;
  if (!check(HubSql_GetInputSQLDA(req, &in), "input")) return false;
  for (int i = 0; i < rows; i++) {
    setText(in->sqlvar[0], "hubagent:KXX");
    setText(in->sqlvar[1], "/bench/" + std::to_string(i));
    putBE32(in->sqlvar[2].sqldata, 102400);
    putBE32(in->sqlvar[3].sqldata, i);
    putBE32(in->sqlvar[4].sqldata, i % 1000);
    putBE32(in->sqlvar[5].sqldata, i % 3);
    setText(in->sqlvar[6], "1261222235500000");
    if (!check(HubSql_Open(req, in), "insert")) return false;
  }
  (void)HubSql_DropRequest(req);
  HubSql_DestroyStatement(stmt);
  return true;
}

// The client's best time for the whole SELECT; *rows the number of rows.
int64_t clientScan(HubSql_Handle path, int repeat, long *rows) {
  HubSql_Handle stmt, req, cur;
  if (!check(HubSql_PrepareStatement(
                 path, "SELECT ORIGINNODE, MOUNTPT, TOTALMB, FREEMB, FREEPCT, STATUS, TIMESTAMP FROM KXX.DISK", &stmt),
             "prepare select"))
    return -1;
  if (!check(HubSql_CreateRequest(path, 0, nullptr, stmt, &req, &cur), "create select")) return -1;
  sqlda *out;
  if (!check(HubSql_GetOutputSQLDA(cur, &out), "output")) return -1;
  int64_t best = -1;
  uint64_t sum = 0;
  for (int r = 0; r < repeat; r++) {
    int64_t t0 = nowNanos();
    if (!check(HubSql_Open(req, nullptr), "open")) return -1;
    int64_t t1 = nowNanos();
    long n = 0;
    while (HubSql_Fetch(cur, out) == 0) {
      n++;
      sum += static_cast<unsigned char>(out->sqlvar[3].sqldata[3]);
    }
    (void)HubSql_Close(req);
    int64_t dt = nowNanos() - t0;
    if (std::getenv("KSH_BENCH_DETAIL")) std::fprintf(stderr, "open %.3f ms, rows %.3f ms\n", (t1 - t0) / 1e6, (nowNanos() - t1) / 1e6);
    if (best < 0 || dt < best) best = dt;
    *rows = n;
  }
  (void)HubSql_DropRequest(req);
  HubSql_DestroyStatement(stmt);
  if (sum == 42) std::fprintf(stderr, " ");
  return best;
}

// The plain loops: a scan of the whole table, and the query the engine sends for the statement
// (routing to the hub's own system, in row order), so that the client's own cost shows apart
// from what the routed query costs the database.
const char kRawScan[] =
    "SELECT \"ORIGINNODE\", \"MOUNTPT\", \"TOTALMB\", \"FREEMB\", \"FREEPCT\", \"STATUS\", \"TIMESTAMP\" FROM "
    "\"KXX_DISK\"";
const char kRawSame[] =
    "SELECT \"ORIGINNODE\", \"MOUNTPT\", \"TOTALMB\", \"FREEMB\", \"FREEPCT\", \"STATUS\", \"TIMESTAMP\" FROM "
    "\"KXX_DISK\" WHERE \"ORIGINNODE\" IN ('hubagent:KXX') ORDER BY \"KSH_SEQ\"";
const int kIntMask = (1 << 2) | (1 << 3) | (1 << 4) | (1 << 5);

int64_t rawScan(const std::string &uri, const char *sql, int repeat, int64_t *ns, std::string *err) {
  uint64_t sum = 0;
  if (uri.rfind("sqlite:", 0) == 0) return HubRaw_SqliteScan(uri.substr(7), sql, kIntMask, repeat, ns, &sum, err);
  std::string base = uri, schema;
  size_t q = uri.find("?schema=");
  if (q != std::string::npos) {
    base = uri.substr(0, q);
    schema = uri.substr(q + 8);
  }
  return HubRaw_PgScan(base, schema, sql, kIntMask, repeat, ns, &sum, err);
}

int runBackend(const char *name, const std::string &uri, int rows, int repeat) {
  HubSql_Logon logon;
  HubSql_DefaultLogon(&logon);
  HubSql_Handle path;
  std::string p = "NCS:{SOCKET=" + uri + "} QV/DS:{SERVER=SRVR01 USER=KSH}";
  if (!check(HubSql_CreatePath(p.c_str(), &logon, &path), "path")) return 1;
  if (!fill(path, rows)) return 1;
  // Both sides start from the same state: the filled table written back from the log.
  HubEng_DropIdleConnections();
  long n = 0;
  int64_t ns = clientScan(path, repeat, &n);
  if (ns < 0) return 1;
  std::string err;
  int64_t scanNs = 0, sameNs = 0;
  int64_t scanRows = rawScan(uri, kRawScan, repeat, &scanNs, &err);
  int64_t sameRows = scanRows < 0 ? -1 : rawScan(uri, kRawSame, repeat, &sameNs, &err);
  if (scanRows < 0 || sameRows < 0) {
    std::fprintf(stderr, "bench_hubsql: plain scan failed: %s\n", err.c_str());
    return 1;
  }
  double client = n / (ns / 1e9);
  double scan = scanRows / (scanNs / 1e9);
  double same = sameRows / (sameNs / 1e9);
  std::printf("%-10s client %ld rows %.2f ms %.0f rows/s | plain table scan %.2f ms %.0f rows/s: ratio %.2f | plain "
              "same query %.2f ms %.0f rows/s: ratio %.2f\n",
              name, n, ns / 1e6, client, scanNs / 1e6, scan, client / scan, sameNs / 1e6, same, client / same);
  (void)HubSql_DestroyPath(path);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int rows = 10000, repeat = 5;
  std::string pg;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      rows = std::atoi(argv[++i]);
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if (a == "--pg" && i + 1 < argc) {
      pg = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_hubsql [--rows N] [--repeat R] [--pg URI]\n");
      return 1;
    }
  }
  char tmpl[] = "/tmp/kshbench.XXXXXX";
  char *dir = mkdtemp(tmpl);
  if (dir == nullptr) return 1;
  int rc = runBackend("sqlite", std::string("sqlite:") + dir + "/bench.db", rows, repeat);
  if (rc == 0 && !pg.empty()) {
    rc = runBackend("postgresql", pg + (pg.find('?') == std::string::npos ? "?" : "&") + "schema=bench" +
                                      std::to_string(getpid()),
                    rows, repeat);
  }
  std::string cleanup = std::string("rm -rf '") + dir + "'";
  if (std::system(cleanup.c_str()) != 0) rc = 1;
  return rc;
}
