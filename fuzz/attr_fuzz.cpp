// Runs the attribute file parser over arbitrary file contents, then walks what it stored:
// every table, column and enumeration it keeps must be readable and copyable.
#include <cstddef>
#include <cstdint>

#include "common/kshlst.h"
#include "server/catalog/kshatrp.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshtab.h"

namespace {

bool visit(WSQL_Table *table, void *) {
  WSQL_Table copy(*table);
  LinkedListIter it(copy.Columns());
  while (void *v = it.Next()) {
    WSQL_Column *col = static_cast<WSQL_Column *>(v);
    (void)table->GetColumn(col->ColName());
    if (col->AttrName() != nullptr) (void)table->GetAttr(col->AttrName());
    (void)col->GetEnumeration("0");
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  (void)parser.parseText("fuzz.atr", reinterpret_cast<const char *>(data), size);
  // a second pass over the same text adds columns to the tables of the first
  (void)parser.parseText("fuzz2.atr", reinterpret_cast<const char *>(data), size);
  catalog.Walk(visit, nullptr);
  (void)catalog.RemoveAttributeFile("fuzz.atr");
  return 0;
}
