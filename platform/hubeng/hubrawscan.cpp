// Plain sqlite3 and libpq scans for the hub SQL benchmark (see hubrawscan.h).
#include "platform/hubeng/hubrawscan.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>

namespace {
// Steady clock, so a change of the system time can't distort a run; only differences between two
// readings mean anything.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

int64_t HubRaw_SqliteScan(const std::string &path, const std::string &sql, int intColumnsMask, int repeat,
                          int64_t *bestNanos, uint64_t *checksum, std::string *err) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    *err = db ? sqlite3_errmsg(db) : "cannot open";
    // A failed open usually still yields a handle that must be closed; closing null does nothing.
    sqlite3_close_v2(db);
    return -1;
  }
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    *err = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return -1;
  }
  int cols = sqlite3_column_count(stmt);
  int64_t rows = 0;
  // Not reset between runs: one row holding the integer 7, read with repeat 2, gives 14. Unsigned,
  // so overflow just wraps.
  uint64_t sum = 0;
  *bestNanos = -1;
  // A failed run sets rows to -1, which ends the loop. With repeat 0 the result is 0 rows and
  // *bestNanos stays -1.
  for (int rep = 0; rep < repeat && rows >= 0; rep++) {
    int64_t t0 = nowNanos();
    rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      rows++;
      for (int c = 0; c < cols; c++) {
        // Bit c stands for column c, from 0: mask 5 reads columns 0 and 2 as integers, the rest as
        // text.
        if (intColumnsMask & (1 << c)) {
          sum += static_cast<uint64_t>(sqlite3_column_int64(stmt, c));
        } else {
          // Text before length: this call may convert the value, and the byte count must be that
          // of the converted form.
          const unsigned char *t = sqlite3_column_text(stmt, c);
          int n = sqlite3_column_bytes(stmt, c);
          // Length plus first byte: "abc" adds 3 + 97 = 100, NULL adds 0.
          sum += static_cast<uint64_t>(n) + (t && n ? t[0] : 0);
        }
      }
    }
    if (rc != SQLITE_DONE) {
      *err = sqlite3_errmsg(db);
      rows = -1;
    }
    sqlite3_reset(stmt);
    int64_t dt = nowNanos() - t0;
    if (*bestNanos < 0 || dt < *bestNanos) *bestNanos = dt;
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  *checksum = sum;
  return rows;
}

int64_t HubRaw_PgScan(const std::string &uri, const std::string &schema, const std::string &sql, int intColumnsMask,
                      int repeat, int64_t *bestNanos, uint64_t *checksum, std::string *err) {
  PGconn *c = PQconnectdb(uri.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    *err = PQerrorMessage(c);
    PQfinish(c);
    return -1;
  }
  if (!schema.empty()) {
    PGresult *r = PQexec(c, ("SET search_path TO \"" + schema + "\"").c_str());
    PQclear(r);
  }
  int64_t rows = 0;
  uint64_t sum = 0;
  *bestNanos = -1;
  for (int rep = 0; rep < repeat && rows >= 0; rep++) {
    int64_t t0 = nowNanos();
    // PQexec returns once all rows are in memory, so the time covers the transfer as well as the
    // loops below.
    PGresult *r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      *err = PQresultErrorMessage(r);
      PQclear(r);
      rows = -1;
      break;
    }
    int n = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < n; i++) {
      for (int k = 0; k < cols; k++) {
        const char *v = PQgetvalue(r, i, k);
        if (intColumnsMask & (1 << k)) {
          // Values arrive as decimal text, so parsing is part of the measured cost. NULL reads as
          // "" and adds 0, as in the SQLite scan.
          sum += static_cast<uint64_t>(std::strtoll(v, nullptr, 10));
        } else {
          int len = PQgetlength(r, i, k);
          sum += static_cast<uint64_t>(len) + (len ? static_cast<unsigned char>(v[0]) : 0);
        }
      }
    }
    rows = n;
    // Only now, since v points into the result.
    PQclear(r);
    int64_t dt = nowNanos() - t0;
    if (*bestNanos < 0 || dt < *bestNanos) *bestNanos = dt;
  }
  PQfinish(c);
  *checksum = sum;
  return rows;
}
