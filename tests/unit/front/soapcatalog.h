// The catalog the front-end tests look names up in: the demo product's disk table and the hub's
// situation status table, added to the process catalog when they are missing.
#pragma once

#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshtab.h"

inline WSQL_Catalog *SoapTestCatalog() {
  // Kept here as well, so that a test that swaps the process catalog leaves this one reachable.
  static WSQL_Catalog *made = nullptr;
  if (WSQL_CatalogPtr == nullptr) made = WSQL_CatalogPtr = new WSQL_Catalog();
  (void)made;
  WSQL_Catalog *cat = WSQL_GetCatalog();
  if (cat->GetTable("KXX.DISK") == nullptr) {
    auto *t = new WSQL_Table("KXX.DISK", "Disk", "kxx.atr");
    struct Col {
      const char *col, *attr;
      int type;
    } cols[] = {{"ORIGINNODE", "System_Name", 452}, {"MOUNTPT", "Mount_Point", 452},
                {"TOTALMB", "Total_MB", 496},       {"FREEMB", "Free_MB", 496},
                {"STATUS", "Status", 496},          {"TIMESTAMP", "Timestamp", 452}};
    for (const Col &c : cols) {
      auto *col = new WSQL_Column(c.col, c.attr, false);
      col->SetType(c.type);
      (void)t->AppendColumn(col);
    }
    if (cat->AddTable(t) != 0) delete t;
  }
  return cat;
}
