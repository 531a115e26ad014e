// Texts of the shared result codes, and hub statuses named by the hub client.
#include "platform/ksh_rc.h"

#include <gtest/gtest.h>

#include "platform/ksh_hubsql.h"

namespace {

TEST(KshRcTest, SharedCodesHaveTheirOwnTextAndHubStatusesTheHubClients) {
  struct Case {
    int rc;
    const char *text;
  };
  const Case kCases[] = {
      {KSH_OK, "success"},
      {KSH_NOTFOUND, "not found"},
      {KSH_FAILED, "refused or failed"},
      {KSH_NOMEM, "no memory or missing item"},
      {KSH_WRITEERR, "write error or abnormal end"},
      {KSH_TIMEDOUT, "timed out"},
      {HUBSQL_NO_MORE_ROWS, HubSql_StatusText(HUBSQL_NO_MORE_ROWS)},
      {HUBSQL_LOST_DROPPED, HubSql_StatusText(HUBSQL_LOST_DROPPED)},
      {HUBSQL_LOGON_REFUSED, HubSql_StatusText(HUBSQL_LOGON_REFUSED)},
      {987654, HubSql_StatusText(987654)},
  };
  for (const Case &c : kCases) EXPECT_STREQ(KSH_ResultText(c.rc), c.text) << c.rc;
}

}  // namespace
