// The attribute catalog: tables keyed by qualified name, with indexes for the look-ups by
// object name and by unqualified name that every request makes, and the process's one catalog.
#include "server/catalog/kshcat.h"

#include <cstring>
#include <new>
#include <shared_mutex>
#include <vector>

#include "platform/ksh_trace.h"
#include "server/catalog/kshatrp.h"
#include "server/catalog/kshfold.h"
#include "server/catalog/kshtab.h"

KSH_TRACE_UNIT("kshcat");

WSQL_Catalog *WSQL_CatalogPtr = nullptr;
std::once_flag WSQL_InitOnce;

bool WSQL_CaseLess::less(const char *a, const char *b) { return wsql_catalog::caseCompare(a, b) < 0; }

WSQL_CatalogLock::WSQL_CatalogLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

WSQL_CatalogLock::~WSQL_CatalogLock() { pthread_rwlock_destroy(&rw_); }

WSQL_Catalog::WSQL_Catalog() = default;

WSQL_Catalog::~WSQL_Catalog() {
  for (auto &entry : tables_) delete entry.second;
}

// Both indexes keep, for each key, the table that comes first in the order of tables_, so that
// the look-ups answer what a walk in that order would answer.
void WSQL_Catalog::indexTable(WSQL_Table *table) {
  auto keep = [table](auto &index, const char *key) {
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(key, table);
    } else if (strcmp(table->TableName(), it->second->TableName()) < 0) {
      it->second = table;
    }
  };
  keep(byObject_, table->ObjectName());
  keep(byUnqualified_, table->UnqualifiedTableName());
}

// Drops table from the indexes; where it was the entry of a key, the next table carrying that
// key (table itself is already out of tables_) takes its place.
void WSQL_Catalog::unindexTable(WSQL_Table *table) {
  auto it = byObject_.find(table->ObjectName());
  if (it != byObject_.end() && it->second == table) {
    byObject_.erase(it);
    for (auto &entry : tables_) {
      if (wsql_catalog::sameText(entry.second->ObjectName(), table->ObjectName())) {
        byObject_.emplace(entry.second->ObjectName(), entry.second);
        break;
      }
    }
  }
  auto ut = byUnqualified_.find(table->UnqualifiedTableName());
  if (ut != byUnqualified_.end() && ut->second == table) {
    byUnqualified_.erase(ut);
    for (auto &entry : tables_) {
      if (strcmp(entry.second->UnqualifiedTableName(), table->UnqualifiedTableName()) == 0) {
        byUnqualified_.emplace(entry.second->UnqualifiedTableName(), entry.second);
        break;
      }
    }
  }
}

int WSQL_Catalog::AddTable(WSQL_Table *table) {
  if (table == nullptr) return 6;
  std::unique_lock<WSQL_CatalogLock> guard(lock_);
  bool inserted = false;
  try {
    inserted = tables_.emplace(table->TableName(), table).second;
    if (!inserted) {
      KSH_TRC(KSH_TRC_DETAIL, "Table %s is already in the catalog", table->TableName());
      return 6;
    }
    indexTable(table);
  } catch (const std::bad_alloc &) {
    KSH_TRC_ERR("No memory to add table %s to the catalog", table->TableName());
    if (inserted) {
      auto it = tables_.find(table->TableName());
      if (it != tables_.end()) tables_.erase(it);
      try {
        unindexTable(table);
      } catch (const std::bad_alloc &) {
        // the index loses at most the entries of this table's keys; look-ups then miss them
      }
    }
    return 7;
  }
  return 0;
}

WSQL_Table *WSQL_Catalog::AddOrFindTable(WSQL_Table *table) {
  if (table == nullptr) return nullptr;
  {
    std::unique_lock<WSQL_CatalogLock> guard(lock_);
    auto it = tables_.find(table->TableName());
    if (it != tables_.end()) {
      WSQL_Table *existing = it->second;
      guard.unlock();
      delete table;
      return existing;
    }
  }
  // Nobody can remove the table between the two steps (tables are not removed while requests
  // run), but another thread may add the same name: AddTable then refuses and we retry the find.
  int rc = AddTable(table);
  if (rc == 0) return table;
  if (rc == 6) {
    WSQL_Table *existing = GetTable(table->TableName());
    delete table;
    return existing;
  }
  delete table;
  return nullptr;
}

WSQL_Table *WSQL_Catalog::GetTable(const char *name) const {
  if (name == nullptr) return nullptr;
  std::shared_lock<WSQL_CatalogLock> guard(lock_);
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second;
}

WSQL_Table *WSQL_Catalog::GetUnqualifiedTable(const char *name) const {
  if (name == nullptr) return nullptr;
  std::shared_lock<WSQL_CatalogLock> guard(lock_);
  auto it = byUnqualified_.find(name);
  return it == byUnqualified_.end() ? nullptr : it->second;
}

WSQL_Table *WSQL_Catalog::GetTableByObject(const char *object) const {
  if (object == nullptr) return nullptr;
  std::shared_lock<WSQL_CatalogLock> guard(lock_);
  auto it = byObject_.find(object);
  return it == byObject_.end() ? nullptr : it->second;
}

int WSQL_Catalog::RemoveTable(const char *name) {
  if (name == nullptr) return 5;
  WSQL_Table *table = nullptr;
  {
    std::unique_lock<WSQL_CatalogLock> guard(lock_);
    auto it = tables_.find(name);
    if (it == tables_.end()) return 5;
    table = it->second;
    tables_.erase(it);
    try {
      unindexTable(table);
    } catch (const std::bad_alloc &) {
      KSH_TRC_ERR("No memory to re-index the catalog after removing %s", name);
    }
  }
  delete table;
  return 0;
}

int WSQL_Catalog::RemoveAttributeFile(const char *file) {
  if (file == nullptr) return 0;
  std::vector<std::string> names;
  {
    std::shared_lock<WSQL_CatalogLock> guard(lock_);
    try {
      for (auto &entry : tables_) {
        if (wsql_catalog::sameText(entry.second->AttributeFilename(), file)) names.push_back(entry.first);
      }
    } catch (const std::bad_alloc &) {
      KSH_TRC_ERR("No memory to list the tables of attribute file %s", file);
      return 7;
    }
  }
  int rc = 0;
  for (const std::string &name : names) rc = RemoveTable(name.c_str());
  return rc;
}

void WSQL_Catalog::Walk(bool (*visit)(WSQL_Table *table, void *ctx), void *ctx) const {
  if (visit == nullptr) return;
  std::shared_lock<WSQL_CatalogLock> guard(lock_);
  for (auto &entry : tables_) {
    if (!visit(entry.second, ctx)) break;
  }
}

int WSQL_Catalog::NumTables() const {
  std::shared_lock<WSQL_CatalogLock> guard(lock_);
  return static_cast<int>(tables_.size());
}

void WSQL_Catalog::Dump(int level) const {
  std::shared_lock<WSQL_CatalogLock> guard(lock_);
  for (auto &entry : tables_) entry.second->Dump(level);
}

// ---- the process's catalog -------------------------------------------------------------------

void WSQL_InitCatalog() {
  KSH_TRC_ENTRY("WSQL_InitCatalog");
  if (WSQL_CatalogPtr == nullptr) {
    WSQL_AttrParser parser;
    int rc = parser.parseDir(nullptr);
    KSH_TRC(KSH_TRC_DETAIL, "Attribute files read, rc=%d, %d tables", rc,
            WSQL_CatalogPtr ? WSQL_CatalogPtr->NumTables() : 0);
  }
  KSH_TRC_EXIT("WSQL_InitCatalog", WSQL_CatalogPtr ? 0 : 7);
}

WSQL_Catalog *WSQL_GetCatalog() {
  std::call_once(WSQL_InitOnce, WSQL_InitCatalog);
  return WSQL_CatalogPtr;
}
