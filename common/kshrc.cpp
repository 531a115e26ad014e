// Texts of the shared result codes, for trace lines.
#include "common/kshrc.h"

namespace {
// Turns a result code into a fixed English text: the table is searched first, then come a range
// test, one single value and a catch-all.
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
  // The texts are string literals, so callers must not free them.
  for (const RcText &t : kTexts)
    if (t.rc == rc) return t.text;
  if (rc >= 150 && rc <= 199) return "hub connection lost";
  if (rc == 514) return "no more rows";
  return "unknown result";
}
