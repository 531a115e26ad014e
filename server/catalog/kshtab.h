// One catalog table: its qualified name (APPLICATION.TABLE, the catalog key), the object name
// clients use for it, the attribute file it came from, and its columns in file order. Tables are
// owned by the catalog once added; requests also make private copies (history tables).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class LinkedList;
class WSQL_Column;

// Attribute file name of tables that requests create at run time for unknown objects.
#define WSQL_DYNAMIC_OBJECT_FILE "DynamicObject"

class WSQL_Table {
 public:
  // Copies name, object (name again when object is null or empty) and file (null: empty).
  // Names are kept whole, whatever their length. Empty column list, not dynamic.
  WSQL_Table(const char *name, const char *object, const char *file);
  // Copies the names and the dynamic flag and deep-copies every column in order; the copy's
  // attribute file name is empty. If memory runs short part way, the copy has fewer columns
  // (copyComplete() tells).
  WSQL_Table(const WSQL_Table &other);
  WSQL_Table &operator=(const WSQL_Table &) = delete;
  // Destroys the columns.
  virtual ~WSQL_Table();

  // Add a column at the back / at the front; the table then owns it. 0, or 2 when memory is
  // short (the caller still owns the column then).
  [[nodiscard]] int AppendColumn(WSQL_Column *column);
  [[nodiscard]] int InsertColumn(WSQL_Column *column);
  // For columns learnt at run time, which several request threads may learn at once: appends
  // column unless the table already has a column of that hub name (any case). Returns the
  // column now in the table: column itself, or the one already there (column is then
  // destroyed); null when memory ran short (column destroyed). Serialised with other calls of
  // this function on the table; look-ups need no lock.
  WSQL_Column *AppendColumnIfAbsent(WSQL_Column *column);

  // First column, in list order, whose hub column name equals name without regard to case.
  WSQL_Column *GetColumn(const char *name) const;
  // First column whose attribute name equals attribute without regard to case; columns without
  // an attribute name never match.
  WSQL_Column *GetAttr(const char *attribute) const;

  const char *TableName() const { return tableName_.c_str(); }
  // The part of the table name after the first ".", or the whole name when it holds none.
  const char *UnqualifiedTableName() const;
  const char *ObjectName() const { return objectName_.c_str(); }
  const char *AttributeFilename() const { return attributeFilename_.c_str(); }
  // The column list (owned by the table; it has its own lock, so columns may be appended
  // while other threads look columns up).
  LinkedList *Columns() const { return columns_; }
  int NumColumns() const;

  // The flag may be set by a request while others read it (pre-built SQL marks a catalog table).
  void setDynamic(bool flag) { dynamic_.store(flag, std::memory_order_relaxed); }
  bool dynamicAdd() const { return dynamic_.load(std::memory_order_relaxed); }
  bool copyComplete() const { return copyComplete_; }

  // Traces "Table: %s[%s]" (class 0x10); with level not 0 also every column.
  void Dump(int level) const;

 private:
  std::string tableName_;
  std::string objectName_;
  std::string attributeFilename_;
  LinkedList *columns_ = nullptr;  // owned, with its columns; null only when memory ran out
  std::atomic<bool> dynamic_{false};
  std::mutex appendLock_;  // serialises AppendColumnIfAbsent
  bool copyComplete_ = true;
};
