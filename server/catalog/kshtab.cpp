// One catalog table and its columns.
#include "server/catalog/kshtab.h"

#include <cstring>
#include <new>

#include "platform/ksh_trace.h"
#include "common/kshlst.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshfold.h"

// Keeps a table's names and owns its columns through a LinkedList created with destroyColumn as
// its callback, so deleting the list is all the destructor has to do. Look-ups walk that list
// under its own lock and return pointers to columns the table still owns. Columns learnt at run
// time go through AppendColumnIfAbsent, whose extra mutex makes the search and the append one
// step.
KSH_TRACE_UNIT("kshtab");

namespace {

void destroyColumn(void *value) { delete static_cast<WSQL_Column *>(value); }

}  // namespace

WSQL_Table::WSQL_Table(const char *name, const char *object, const char *file)
    : tableName_(name ? name : ""),
      objectName_((object && *object) ? object : (name ? name : "")),
      attributeFilename_(file ? file : "") {
  columns_ = new (std::nothrow) LinkedList(destroyColumn);
  if (columns_ == nullptr) KSH_TRC_ERR("No memory for the column list of table %s", tableName_.c_str());
}

// Neither the atomic flag nor the mutex can be copied by the language, so the flag is passed as a
// loaded value and the copy gets a fresh mutex.
WSQL_Table::WSQL_Table(const WSQL_Table &other)
    : tableName_(other.tableName_), objectName_(other.objectName_), dynamic_(other.dynamicAdd()) {
  columns_ = new (std::nothrow) LinkedList(destroyColumn);
  if (columns_ == nullptr) {
    copyComplete_ = false;
    KSH_TRC_ERR("No memory for the column list of table %s", tableName_.c_str());
    return;
  }
  if (other.columns_ == nullptr) return;
  LinkedListIter it(other.columns_);
  while (void *v = it.Next()) {
    WSQL_Column *col = new (std::nothrow) WSQL_Column(*static_cast<WSQL_Column *>(v));
    // A column that could not be appended still belongs to this loop and is deleted here; after a
    // failed allocation col is null and the delete does nothing.
    if (col == nullptr || columns_->AppendEntry(col) != 0) {
      delete col;
      copyComplete_ = false;
      KSH_TRC_ERR("No memory to copy the columns of table %s", tableName_.c_str());
      break;
    }
  }
}

WSQL_Table::~WSQL_Table() { delete columns_; }

int WSQL_Table::AppendColumn(WSQL_Column *column) {
  if (columns_ == nullptr) return 2;
  return columns_->AppendEntry(column);
}

int WSQL_Table::InsertColumn(WSQL_Column *column) {
  if (columns_ == nullptr) return 2;
  return columns_->AddEntry(column);
}

WSQL_Column *WSQL_Table::AppendColumnIfAbsent(WSQL_Column *column) {
  if (column == nullptr) return nullptr;
  // Held from the look-up to the append: otherwise two threads could both miss the same name and
  // each add it.
  std::lock_guard<std::mutex> guard(appendLock_);
  WSQL_Column *there = GetColumn(column->ColName());
  if (there != nullptr) {
    delete column;
    return there;
  }
  if (AppendColumn(column) != 0) {
    delete column;
    return nullptr;
  }
  return column;
}

namespace {

// The first column of the list that match accepts. The list's lock is held once for the whole
// walk (not once per step, as an iterator would), since every request looks up its columns here.
template <class Match>
WSQL_Column *findColumn(LinkedList *columns, Match match) {
  // The match runs with the lock held, and a hit leaves by break, not return, so that Unlock is
  // still reached.
  columns->Lock();
  WSQL_Column *found = nullptr;
  LinkedListElem *head = columns->getHead();
  LinkedListElem *e = head;
  if (e != nullptr) {
    // The list is circular, so the test against head comes after the step; tested first, it would
    // end the walk before the first element.
    do {
      // An element marked removed can still be linked, so it is passed over before its value is
      // used.
      if (!e->removed && match(static_cast<WSQL_Column *>(e->value))) {
        found = static_cast<WSQL_Column *>(e->value);
        break;
      }
      e = e->next;
    } while (e != head);
  }
  columns->Unlock();
  return found;
}

}  // namespace

WSQL_Column *WSQL_Table::GetColumn(const char *name) const {
  if (columns_ == nullptr || name == nullptr) return nullptr;
  return findColumn(columns_, [name](WSQL_Column *col) { return wsql_catalog::sameText(col->ColName(), name); });
}

WSQL_Column *WSQL_Table::GetAttr(const char *attribute) const {
  if (columns_ == nullptr || attribute == nullptr) return nullptr;
  return findColumn(columns_, [attribute](WSQL_Column *col) {
    const char *attr = col->AttrName();
    return attr != nullptr && wsql_catalog::sameText(attr, attribute);
  });
}

const char *WSQL_Table::UnqualifiedTableName() const {
  const char *name = tableName_.c_str();
  // Only the first dot splits: "APP.A.B" gives "A.B" and "APP." gives an empty text. The result
  // points into tableName_ and lives no longer than the table.
  const char *dot = strchr(name, '.');
  return dot ? dot + 1 : name;
}

int WSQL_Table::NumColumns() const { return columns_ ? columns_->NumEntries() : 0; }

void WSQL_Table::Dump(int level) const {
  KSH_TRC(KSH_TRC_DETAIL, "Table: %s[%s]", tableName_.c_str(), objectName_.c_str());
  if (level == 0 || columns_ == nullptr) return;
  LinkedListIter it(columns_);
  while (void *v = it.Next()) static_cast<WSQL_Column *>(v)->Dump();
}
