// One column of a catalog table.
#include "server/catalog/kshcol.h"

#include <new>

#include "platform/ksh_trace.h"
#include "common/kshlst.h"
#include "server/catalog/kshenum.h"
#include "server/catalog/kshfold.h"

KSH_TRACE_UNIT("kshcol");

using wsql_catalog::sameText;

// A null attrName leaves hasAttr_ false, which keeps a column without an attribute name distinct
// from one whose name is empty.
WSQL_Column::WSQL_Column(const char *colName, const char *attrName, bool hidden)
    : colName_(colName ? colName : ""), hidden_(hidden ? 1 : 0) {
  if (attrName != nullptr) {
    attrName_ = attrName;
    hasAttr_ = true;
  }
}

// Copies the pairs one by one into a new list, because each column deletes its own list. When
// memory runs short the copy keeps the pairs made so far, and only the trace tells.
WSQL_Column::WSQL_Column(const WSQL_Column &other)
    : colName_(other.colName_),
      attrName_(other.attrName_),
      hasAttr_(other.hasAttr_),
      type_(other.GetType()),
      hidden_(other.hidden_),
      scale_(other.GetScale()) {
  if (other.enums_ == nullptr) return;
  enums_ = new (std::nothrow) LinkedList(destroy_WSQL_Enum);
  if (enums_ == nullptr) {
    KSH_TRC_ERR("No memory to copy the enumerations of column %s", colName_.c_str());
    return;
  }
  LinkedListIter it(other.enums_);
  while (void *v = it.Next()) {
    WSQL_Enum *pair = new (std::nothrow) WSQL_Enum(*static_cast<WSQL_Enum *>(v));
    // A pair that did not get into the list is still owned here; deleting null is harmless.
    if (pair == nullptr || enums_->AppendEntry(pair) != 0) {
      delete pair;
      KSH_TRC_ERR("No memory to copy the enumerations of column %s", colName_.c_str());
      break;
    }
  }
}

WSQL_Column::~WSQL_Column() { delete enums_; }

// Takes ownership of enums; null just drops the old list. Without the identity test, setting the
// current list again would delete it and keep a dangling pointer.
void WSQL_Column::SetEnums(LinkedList *enums) {
  if (enums_ == enums) return;
  delete enums_;
  enums_ = enums;
}

// Translates a vali text to its vale; the first match in list order wins. With the pair vali "1",
// vale "Open", "1" gives "Open", while "7" comes back as the caller's own pointer.
const char *WSQL_Column::GetEnumeration(const char *value) const {
  if (enums_ == nullptr || value == nullptr) return value;
  LinkedListIter it(enums_);
  while (void *v = it.Next()) {
    const WSQL_Enum *pair = static_cast<const WSQL_Enum *>(v);
    if (sameText(pair->Vali(), value)) return pair->Vale();
  }
  return value;
}

void WSQL_Column::Dump() const {
  KSH_TRC(KSH_TRC_DETAIL, "--> %s[%s]", colName_.c_str(), hasAttr_ ? attrName_.c_str() : "");
}
