// Which requests change something, as the audit trail asks before and after they run: decided
// from the record and the action alone.
#include <gtest/gtest.h>

#include "server/exec/kshreq.h"
#include "server/request/kshrec.h"

namespace {

TEST(RecordChangesHub, TableOfRequests) {
  struct Case {
    const char *what;
    uint32_t methods;
    const char *action;
    const char *table;
    const char *sql;
    const char *value;  // a value to write, null for none
    bool changes;
  } cases[] = {
      {"QV_Get", QV_M_GET, "start", "KXX.DISK", nullptr, nullptr, false},
      {"events", 0, "events", "O4SRV.ISITSTSH", nullptr, nullptr, false},
      {"QV_Login", QV_M_LOGIN, "login", nullptr, nullptr, nullptr, false},
      {"QV_SQL select", QV_M_SQL, "sql", "KXX.DISK", "SELECT ORIGINNODE FROM KXX.DISK;", nullptr, false},
      {"QV_Alert", QV_M_ALERT, "insert", nullptr, nullptr, nullptr, true},
      {"QV_Acknowledge", QV_M_ACKNOWLEDGE, "insert", nullptr, nullptr, nullptr, true},
      {"QV_Reset", QV_M_RESET, "insert", nullptr, nullptr, nullptr, true},
      {"QV_Resurface", QV_M_RESURFACE, "insert", nullptr, nullptr, nullptr, true},
      {"QV_Activate", QV_M_ACTIVATE, "insert", nullptr, nullptr, nullptr, true},
      {"QV_Deactivate", QV_M_DEACTIVATE, "insert", nullptr, nullptr, nullptr, true},
      {"QV_WTO", QV_M_WTO, "start", nullptr, nullptr, nullptr, true},
      {"QV_Thresholds", QV_M_THRESHOLDS, "start", nullptr, nullptr, nullptr, true},
      {"QV_Export", QV_M_EXPORT, "start", nullptr, nullptr, nullptr, true},
      {"QV_Execute", QV_M_EXECUTE, "start", nullptr, nullptr, nullptr, true},
      {"query-string insert", 0, "insert", "KXX.DISK", nullptr, nullptr, true},
      {"query-string update, any case", 0, "UPDATE", "KXX.DISK", nullptr, nullptr, true},
      {"query-string delete", 0, "delete", "KXX.DISK", nullptr, nullptr, true},
      {"QV_Action insert", QV_M_ACTION, "insert", "KXX.DISK", nullptr, nullptr, true},
      {"QV_SQL insert", QV_M_SQL, "sql", nullptr, "INSERT INTO O4SRV.TOBJACCL VALUES (\"a\")", nullptr, true},
      {"QV_SQL two statements", QV_M_SQL, "sql", nullptr, "SELECT A FROM T; DELETE FROM T", nullptr, true},
      {"raw select of a command", QV_M_SQL, "sql", nullptr, "SELECT CMDSTATUS FROM O4SRV.clactlcl", nullptr, true},
      {"query-string raw delete", 0, "start", "KXX.DISK", "DELETE FROM KXX.DISK", nullptr, true},
      {"remote command table", QV_M_GET, "start", "O4SRV.CLACTRMT", nullptr, nullptr, true},
      {"threshold command", QV_M_GET, "start", "O4SRV.CLACTLCL", nullptr, " thresh: x", true},
      {"operator message read", QV_M_GET, "start", "O4SRV.CLACTLCL", nullptr, "message: x", false},
  };
  for (const Case &c : cases) {
    WSQL_Request_t rec;
    WSQL_ClearRequestRecord(&rec);
    rec.methods = c.methods;
    rec.table = c.table;
    rec.sql = c.sql;
    if (c.value) {
      ASSERT_EQ(WSQL_RecAddFilter(&rec, "CLCMD", "EQ", c.value, false), 0);
    }
    EXPECT_EQ(WSQL_Request::recordChangesHub(&rec, c.action), c.changes) << c.what;
  }
  EXPECT_FALSE(WSQL_Request::recordChangesHub(nullptr, "insert"));
}

}  // namespace
