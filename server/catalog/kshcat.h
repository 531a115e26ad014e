// The attribute catalog: every hub table the server knows, keyed by its qualified name
// (APPLICATION.TABLE, compared byte by byte), with its object name and columns. There is one
// catalog per process, loaded once from the attribute files (WSQL_GetCatalog) before requests
// run; afterwards request threads read it concurrently, and the only writer is a request that
// adds a dynamic table for an object the attribute files did not describe.
//
// Locking: the catalog has one reader-writer lock. Every lookup and walk takes it shared for the
// duration of the call; AddTable, AddOrFindTable, RemoveTable and RemoveAttributeFile take it
// exclusive. Callers hold nothing. A table pointer handed out stays valid while the table is in
// the catalog; tables are not removed while requests run.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/ksh_export.h"

class WSQL_Table;

// Orders names without regard to ASCII letter case; lookups with a plain C string need no copy.
struct WSQL_CaseLess {
  using is_transparent = void;
  bool operator()(const std::string &a, const std::string &b) const { return less(a.c_str(), b.c_str()); }
  bool operator()(const std::string &a, const char *b) const { return less(a.c_str(), b); }
  bool operator()(const char *a, const std::string &b) const { return less(a, b.c_str()); }
  static bool less(const char *a, const char *b);
};

// Reader-writer lock that lets a waiting writer in ahead of new readers, so that a dynamic
// table is added promptly even while every request thread is reading the catalog.
class WSQL_CatalogLock {
 public:
  WSQL_CatalogLock();
  ~WSQL_CatalogLock();
  WSQL_CatalogLock(const WSQL_CatalogLock &) = delete;
  WSQL_CatalogLock &operator=(const WSQL_CatalogLock &) = delete;
  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

class WSQL_Catalog {
 public:
  WSQL_Catalog();
  // Destroys every table.
  virtual ~WSQL_Catalog();
  WSQL_Catalog(const WSQL_Catalog &) = delete;
  WSQL_Catalog &operator=(const WSQL_Catalog &) = delete;

  // Inserts table under its TableName(); on success the catalog owns it. Returns 0; 6 when
  // table is null or a table of that name is already there; 7 when memory is short. On any
  // failure the caller still owns table.
  [[nodiscard]] int AddTable(WSQL_Table *table);
  // For run-time additions that may race: inserts table, or, when a table of the same name is
  // already there, destroys table and returns the one there. Returns the table now in the
  // catalog, or null when table was null or memory ran short (table is then destroyed).
  WSQL_Table *AddOrFindTable(WSQL_Table *table);

  // The table whose qualified name equals name exactly, or null.
  WSQL_Table *GetTable(const char *name) const;
  // The first table, in ascending order of qualified name, whose unqualified name (the part
  // after the first ".") equals name exactly; null when none.
  WSQL_Table *GetUnqualifiedTable(const char *name) const;
  // The first table, in ascending order of qualified name, whose object name equals object
  // without regard to case; null when none.
  WSQL_Table *GetTableByObject(const char *object) const;

  // Deletes and destroys the table of that qualified name: 0, or 5 when there is none.
  int RemoveTable(const char *name);
  // Removes every table whose attribute file name equals file without regard to case. Returns
  // the status of the last removal, 0 when none was removed.
  int RemoveAttributeFile(const char *file);

  // Calls visit for every table in ascending order of qualified name, while holding the lock
  // shared; a false return ends the walk. visit must not call the catalog again (a writer
  // waiting meanwhile would block the inner call for good).
  void Walk(bool (*visit)(WSQL_Table *table, void *ctx), void *ctx) const;
  int NumTables() const;

  // WSQL_Table::Dump(level) for every table.
  void Dump(int level) const;

 private:
  void indexTable(WSQL_Table *table);
  void unindexTable(WSQL_Table *table);

  mutable WSQL_CatalogLock lock_;
  // The tables, owned, in strcmp order of their qualified names. Guarded by lock_.
  std::map<std::string, WSQL_Table *, std::less<>> tables_;
  // Look-up indexes, guarded by lock_: for every object name (any case) and every unqualified
  // name, the first table in the order of tables_ that carries it.
  std::map<std::string, WSQL_Table *, WSQL_CaseLess> byObject_;
  std::map<std::string, WSQL_Table *, std::less<>> byUnqualified_;
};

extern "C" {
// The process's catalog: null until WSQL_GetCatalog (or an attribute file parser working on
// the process catalog) has created it; then it lives until the process ends.
extern KSH_EXPORT WSQL_Catalog *WSQL_CatalogPtr;
}

// Once-control of the catalog's loading.
extern std::once_flag WSQL_InitOnce;

// Loads the catalog once per process from the default attribute directory (QV_ATTRLIB, else
// ATTRLIB, else "."), and returns it. Callers on other threads wait for the first load. The
// result is null only when memory ran out; a missing directory gives an empty catalog.
WSQL_Catalog *WSQL_GetCatalog();
// The loading step run under the once-control: when no catalog exists yet, an attribute file
// parser reads the default directory, creating the catalog in WSQL_CatalogPtr.
void WSQL_InitCatalog();
