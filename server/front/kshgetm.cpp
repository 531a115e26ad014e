// The QV_Get set-up: default target, then the catalog checks of the table, the column names and
// the filter names of a query. See kshgetm.h.
#include "server/front/kshgetm.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/ksh_trace.h"
#include "common/kshrc.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshcvat.h"
#include "server/catalog/kshtab.h"
#include "server/request/kshrec.h"
#include "server/request/kshhttp.h"

KSH_TRACE_UNIT("kshgetm");

namespace {

enum : int { GET_REFUSED = 400 };
constexpr size_t KEPT_NAME = 79;  // characters of an attribute name kept for the message

// Looks one name up in table: an attribute name (rewritten in place first, its original kept for
// the message) or a hub column name. The history column passes without a catalog entry.
bool nameKnown(const WSQL_Table *table, char *name, bool attributeForm, bool history, char *kept,
               size_t keptSize) {
  snprintf(kept, keptSize, "%.*s", static_cast<int>(KEPT_NAME), name ? name : "");
  if (!name) return false;
  if (attributeForm) {
    if (history && strcasecmp(name, "Write_Time") == 0) return true;
    (void)WSQL_ConvertAttr(name);
    return table->GetAttr(name) != nullptr;
  }
  if (history && strcasecmp(name, "WRITETIME") == 0) return true;
  return table->GetColumn(name) != nullptr;
}

int checkNames(WSQL_HttpServer *server, WSQL_Request_t *rec, char *message, size_t size) {
  WSQL_Catalog *catalog = WSQL_GetCatalog();
  const WSQL_Table *table = nullptr;
  bool object = (rec->elements & QV_E_OBJECT) != 0;
  if (catalog && rec->table) table = object ? catalog->GetTableByObject(rec->table) : catalog->GetTable(rec->table);
  if (!table) {
    if (rec->methods & QV_M_ACTION) return KSH_OK;
    // A request with columns or filters but no table names the empty table in its message.
    snprintf(message, size, object ? "QV_Get object \"%s\" Not Found." : "QV_Get table \"%s\" Not Found.",
             rec->table ? rec->table : "");
    return GET_REFUSED;
  }
  char kept[KEPT_NAME + 1];
  bool history = rec->history == 1;
  for (uint32_t i = 0; i < rec->columnCount; ++i) {
    // Column names point into the parsed document, which the record lets us rewrite.
    char *name = const_cast<char *>(rec->columns[i]);
    if (!nameKnown(table, name, rec->attributeForm == 1, history, kept, sizeof kept)) {
      snprintf(message, size,
               rec->attributeForm == 1 ? "QV_Get attribute \"%s\" Not Found." : "QV_Get column \"%s\" Not Found.",
               kept);
      return GET_REFUSED;
    }
  }
  for (int32_t i = 0; i < rec->filterCount; ++i) {
    WSQL_RecFilter &f = rec->filters[i];
    char *name = const_cast<char *>(f.column);
    if (!nameKnown(table, name, f.isAfilter != 0, history, kept, sizeof kept)) {
      snprintf(message, size,
               f.isAfilter ? "QV_Get filter attribute \"%s\" Not Found." : "QV_Get filter column \"%s\" Not Found.",
               kept);
      return GET_REFUSED;
    }
  }
  return KSH_OK;
}

}  // namespace

int WSQL_SetupGetMethod(WSQL_HttpServer *server, WSQL_Request_t *rec) {
  KSH_TRC_ENTRY("WSQL_SetupGetMethod");
  int rc = KSH_OK;
  if (!(rec->methods & QV_M_ACTION) && !(rec->elements & QV_E_TARGETS)) {
    if (WSQL_RecAddParma(rec, "NODELIST", "*ALL") == KSH_OK)
      rec->requestType |= QV_T_ALLTARGETS;
    else
      rc = KSH_NOMEM;
  }
  char message[512] = "";
  if (rc == KSH_OK && (rec->columnCount != 0 || rec->filterCount > 0)) rc = checkNames(server, rec, message, sizeof message);
  const char *client = server->getRequestClient();
  if (rc == GET_REFUSED) {
    KSH_TRC_ERR("%s Request %s %.16s", message, client ? client : "", rec->userid);
    server->setRequestError(true, message, nullptr, rc);
  } else if (rc == KSH_NOMEM) {
    KSH_TRC_ERR("%s Request %s %.16s", "Insufficient resources for QV_Get default values", client ? client : "",
                rec->userid);
    server->setRequestMemoryError();
  }
  KSH_TRC_EXIT("WSQL_SetupGetMethod", rc);
  return rc;
}
