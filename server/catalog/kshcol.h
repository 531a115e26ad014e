// One column of a catalog table: the hub column name, the attribute name clients use, the hub
// SQL type, the implied decimal places and an optional list of enumerated values. Result writers
// turn hub values into client text through GetEnumeration and GetScale.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class LinkedList;

enum : int {
  WSQL_COLTYPE_DEFAULT = 2,  // type of a column nobody has typed yet
  WSQL_COLTYPE_VARCHAR = 448,
  WSQL_COLTYPE_CHAR = 452,
  WSQL_COLTYPE_INTEGER = 496,
  WSQL_COLTYPE_SMALLINT = 500,
  WSQL_COLTYPE_NVARCHAR = 1018,
  WSQL_COLTYPE_NCHAR = 1022,
};

class WSQL_Column {
 public:
  // Copies colName (null: empty) and attrName (null stays null: the column has no attribute
  // name and never matches an attribute look-up). Type 2, scale 0, no enumerations. Names are
  // kept whole, whatever their length.
  WSQL_Column(const char *colName, const char *attrName, bool hidden);
  // Deep copy: names, type, scale, hidden flag, and a new list holding a copy of every pair.
  WSQL_Column(const WSQL_Column &other);
  WSQL_Column &operator=(const WSQL_Column &) = delete;
  // Releases the attribute name and the enumeration list with its pairs.
  virtual ~WSQL_Column();

  const char *ColName() const { return colName_.c_str(); }
  // The attribute name, or null when the column has none.
  const char *AttrName() const { return hasAttr_ ? attrName_.c_str() : nullptr; }
  bool Hidden() const { return hidden_ != 0; }
  // Type and scale may be set while other request threads read them (result writers record the
  // type the hub reports), so they are kept in atomics.
  int GetType() const { return type_.load(std::memory_order_relaxed); }
  void SetType(int type) { type_.store(type, std::memory_order_relaxed); }
  int GetScale() const { return scale_.load(std::memory_order_relaxed); }
  void SetScale(int scale) { scale_.store(scale, std::memory_order_relaxed); }

  // Hands a list of WSQL_Enum to the column, which then owns it (and its pairs). The list
  // should have been made with destroy_WSQL_Enum as its destroy callback; a list the column
  // held before is destroyed. Null removes the enumerations.
  void SetEnums(LinkedList *enums);
  bool Enumerated() const { return enums_ != nullptr; }
  // The enumeration list (owned by the column), or null.
  LinkedList *Enums() const { return enums_; }

  // The display text of value: the vale of the first pair whose vali equals value without
  // regard to case; value itself when the column has no enumerations or no pair matches.
  const char *GetEnumeration(const char *value) const;

  // Traces "--> %s[%s]" with the column and attribute names (class 0x10).
  void Dump() const;

 private:
  std::string colName_;   // hub column name, upper case as read from the attribute file
  std::string attrName_;  // attribute name clients use; meaningful only when hasAttr_
  bool hasAttr_ = false;
  std::atomic<int32_t> type_{WSQL_COLTYPE_DEFAULT};
  uint8_t hidden_ = 0;
  LinkedList *enums_ = nullptr;  // owned, with its pairs
  std::atomic<int32_t> scale_{0};
};
