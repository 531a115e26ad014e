// Texts of the shared result codes, for trace lines.
#include "platform/ksh_rc.h"

#include "platform/ksh_hubsql.h"

namespace {
// Looks a shared result code up in a table of texts and passes any other to HubSql_StatusText; the
// table is tried first, so 2 and 5 get their shared meaning here.
struct RcText {
  int rc;
  const char *text;
};
const RcText kTexts[] = {
    {KSH_OK, "success"},
    {KSH_NOMEM_ELEM, "no memory for list element"},
    {KSH_NOTFOUND, "not found"},
    {KSH_FAILED, "refused or failed"},
    {KSH_NOMEM, "no memory or missing item"},
    {KSH_WRITEERR, "write error or abnormal end"},
    {KSH_TIMEDOUT, "timed out"},
};
}  // namespace

const char *KSH_ResultText(int rc) {
  for (const RcText &t : kTexts)
    if (t.rc == rc) return t.text;
  return HubSql_StatusText(rc);
}
