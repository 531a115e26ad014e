// Plain library loops over a query, for the benchmark that compares the hub SQL client with the
// database libraries used directly: every row is read column by column (integers as integers,
// texts as bytes), nothing else. Not used by the server.
#pragma once

#include <cstdint>
#include <string>

// Runs sql repeat times on the SQLite file at path with a sqlite3 step loop (prepared once).
// Returns the number of rows of one run, or -1 with *err; *bestNanos the fastest run, without the
// time to open and prepare. *checksum receives a sum over the values read.
int64_t HubRaw_SqliteScan(const std::string &path, const std::string &sql, int intColumnsMask, int repeat,
                          int64_t *bestNanos, uint64_t *checksum, std::string *err);

// The same through libpq (PQexec, then PQgetvalue per value) on a libpq URI; schema, when not
// empty, becomes the search path first.
int64_t HubRaw_PgScan(const std::string &uri, const std::string &schema, const std::string &sql, int intColumnsMask,
                      int repeat, int64_t *bestNanos, uint64_t *checksum, std::string *err);
