// The access check of a request on a hub with access lists: which requests are writes that need
// update access, in particular those that run threshold commands through the command tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/kshrc.h"
#include "server/exec/kshreq.h"
#include "unit/exec/reqfixture.h"

namespace {

void freeUser(void *v) { std::free(v); }

LinkedList *users(const char *name) {
  auto *l = new LinkedList(freeUser);
  (void)l->AppendEntry(strdup(name));
  return l;
}

// The hub's two command tables, added to the test catalog once.
void addCommandTables() {
  static bool added = [] {
    for (const char *name : {"O4SRV.CLACTLCL", "O4SRV.CLACTRMT"}) {
      auto *t = new WSQL_Table(name, name + 6, "ko4.atr");
      (void)t->AppendColumn(TestColumn("ACTSECURE", "Security", 452));
      (void)t->AppendColumn(TestColumn("CLCMD", "Command", 452));
      (void)t->AppendColumn(TestColumn("CMDSTATUS", "Status", 496));
      (void)t->AppendColumn(TestColumn("CMDRESULT", "Result", 452));
      WSQL_Table *got = TestCatalog()->AddOrFindTable(t);
      if (got != t) delete t;
    }
    return true;
  }();
  (void)added;
}

class AccessCheck : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    addCommandTables();
    hub->setQueryUserList(users("QUSER"));
    hub->setUpdateUserList(users("UUSER"));
  }
};

struct Case {
  const char *what;
  uint32_t methods;
  const char *table;
  const char *filterColumn;  // null: no filter
  const char *filterValue;
  const char *sql;  // raw statement, or null
  bool write;       // needs update access
};

const Case kCases[] = {
    {"QV_Get filter on the remote table", QV_M_GET, "O4SRV.CLACTRMT", "CLCMD", "thresh:<x/>", nullptr, true},
    {"QV_Get on the remote table without a command", QV_M_GET, "O4SRV.CLACTRMT", nullptr, nullptr, nullptr, true},
    {"versioned name of the remote table", QV_M_GET, "O4SRV.VCLACTRMT", nullptr, nullptr, nullptr, true},
    {"QV_Get threshold filter on the local table", QV_M_GET, "O4SRV.CLACTLCL", "CLCMD", "thresh:<x/>", nullptr, true},
    {"threshold command in capitals", QV_M_GET, "O4SRV.CLACTLCL", "CLCMD", "THRESH:<x/>", nullptr, true},
    {"threshold command after blanks", QV_M_GET, "O4SRV.CLACTLCL", "CLCMD", "  Thresh:<x/>", nullptr, true},
    {"operator message on the local table", QV_M_GET, "O4SRV.CLACTLCL", "CLCMD",
     "message:severity=1;Category=c;message=hi", nullptr, false},
    {"QV_WTO", QV_M_WTO, "O4SRV.CLACTLCL", "CLCMD", "message:severity=1;Category=c;message=thresh:", nullptr, false},
    {"QV_SQL threshold command on the local table", QV_M_SQL, "O4SRV.CLACTLCL", nullptr, nullptr,
     "SELECT CMDSTATUS, CMDRESULT FROM O4SRV.CLACTLCL WHERE CLCMD = \"thresh:<x/>\"", true},
    {"QV_SQL on the remote table", QV_M_SQL, "O4SRV.CLACTRMT", nullptr, nullptr,
     "select CMDSTATUS from o4srv.clactrmt where CLCMD = \"thresh:<x/>\"", true},
    {"QV_SQL naming the remote table from another table", QV_M_SQL, "KXX.DISK", nullptr, nullptr,
     "SELECT ORIGINNODE FROM O4SRV.CLACTRMT", true},
    {"QV_SQL operator message", QV_M_SQL, "O4SRV.CLACTLCL", nullptr, nullptr,
     "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE CLCMD = \"message:hello\"", false},
    {"query of another table with such a value", QV_M_GET, "KXX.DISK", "MOUNTPT", "thresh:<x/>", nullptr, false},
    {"plain query", QV_M_GET, "KXX.DISK", nullptr, nullptr, nullptr, false},
};

TEST_F(AccessCheck, ThresholdCommandsNeedUpdateAccessOnEveryPath) {
  for (const Case &c : kCases) {
    for (const char *user : {"QUSER", "UUSER", "OTHER"}) {
      WSQL_ClearRequestRecord(&rec);
      rec.table = c.table;
      rec.methods = c.methods;
      rec.requestType = QV_T_SOAPMETHOD;
      rec.sql = c.sql;
      if (c.filterColumn) {
        ASSERT_EQ(WSQL_RecAddFilter(&rec, c.filterColumn, "EQ", c.filterValue, false), 0);
      }
      WSQL_RecSetText(rec.userid, user);
      WSQL_Request req(hub.get(), &writer);
      ASSERT_EQ(req.InitReq(&rec, "start"), 0) << c.what;
      int want = KSH_OK;
      if (std::strcmp(user, "OTHER") == 0 || (c.write && std::strcmp(user, "QUSER") == 0)) want = KSH_FAILED;
      EXPECT_EQ(req.verifyUser(), want) << c.what << " as " << user;
      req.Done(0);
    }
  }
}

}  // namespace
