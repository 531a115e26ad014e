// The history export service: loads one snapshot record into the data warehouse. The record's
// layout comes from the snapshot metafile, a line of tab-separated column descriptions
// "[TABLE.]NAME(char,OFFSET,LENGTH)"; the table is the one the qualified names give. Each load
// inserts one row whose columns are the record's fields, with the trailing blank fill of every
// field dropped except for the columns listed as kept whole (a time stamp, for instance).
//
// Warehouses: "sqlite:PATH" (the file is created with the table when missing) or
// "postgresql://..." / "postgres://..." through libpq (the table is created when missing). The
// warehouse text may hold credentials: it is never traced.
//
// Loads are not serialised here; callers that share a record file serialise themselves.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum : int {
  KSH_WH_OK = 0,
  KSH_WH_BADMETA = 6,    // the metafile is missing, malformed, or names an unusable column
  KSH_WH_BADRECORD = 5,  // the record file is missing or shorter than the layout
  KSH_WH_NOMEM = 7,
  KSH_WH_BADURI = 9,     // the warehouse text names no known kind of warehouse
  KSH_WH_DBERROR = 10,   // the warehouse refused the connection, the table or the row
};

struct KSH_WarehouseColumn {
  std::string name;
  size_t offset;
  size_t length;
};

// Reads a metafile text into table and columns. 0 or KSH_WH_BADMETA.
[[nodiscard]] int KSH_WarehouseParseMeta(const std::string &text, std::string *table,
                                         std::vector<KSH_WarehouseColumn> *columns);

// Loads the record file dataPath, laid out by the metafile metaPath, into warehouse as one row.
// keepWhole: the column name whose blank fill is kept (may be null). A KSH_WH_* status.
[[nodiscard]] int KSH_WarehouseLoad(const char *warehouse, const char *metaPath, const char *dataPath,
                                    const char *keepWhole);
