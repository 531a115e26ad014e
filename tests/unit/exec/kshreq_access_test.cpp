// The access check of a request on a hub with access lists: which requests are writes that need
// update access, in particular those that run threshold commands through the command tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/kshrc.h"
#include "platform/ksh_hubsql.h"
#include "server/hub/kshdsr.h"
#include "server/exec/kshreq.h"
#include "unit/exec/reqfixture.h"
#include "unit/support/fake_hubsql.h"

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
    // A raw statement that names a command table is a write whatever it says: its command may
    // be bound to a marker, so that its text never shows it.
    {"QV_SQL operator message", QV_M_SQL, "O4SRV.CLACTLCL", nullptr, nullptr,
     "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE CLCMD = \"message:hello\"", true},
    {"QV_SQL with the command bound to a marker", QV_M_SQL, "O4SRV.CLACTLCL", nullptr, nullptr,
     "SELECT * FROM O4SRV.CLACTLCL WHERE CLCMD = ?", true},
    {"QV_Get raw statement, odd case and blanks", QV_M_GET, "KXX.DISK", nullptr, nullptr,
     "  select *\n from\to4srv . ClActLcl where clcmd = ?", true},
    {"QV_SQL naming the table only in a literal", QV_M_SQL, "KXX.DISK", nullptr, nullptr,
     "SELECT ORIGINNODE FROM KXX.DISK WHERE MOUNTPT = \"clactrmt\"", true},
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

// A persisted request takes new values each time it is resumed, after its access check: one on a
// command table may then run any command, so it needs update access from the start.
TEST_F(AccessCheck, PersistedRequestOnTheLocalCommandTableNeedsUpdateAccess) {
  for (const char *user : {"QUSER", "UUSER"}) {
    WSQL_ClearRequestRecord(&rec);
    rec.table = "O4SRV.CLACTLCL";
    rec.methods = QV_M_GET;
    rec.requestType = QV_T_SOAPMETHOD;
    rec.elements |= QV_E_PERSIST;
    ASSERT_EQ(WSQL_RecAddFilter(&rec, "CLCMD", "EQ", "message:hello", false), 0);
    WSQL_RecSetText(rec.userid, user);
    WSQL_Request req(hub.get(), &writer);
    ASSERT_EQ(req.InitReq(&rec, "start"), 0);
    EXPECT_EQ(req.verifyUser(), std::strcmp(user, "QUSER") == 0 ? KSH_FAILED : KSH_OK) << user;
    req.Done(0);
  }
}

// A hub that validates users (the fake hub SQL client reports user validation on).
class ValidatingHub : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    hubsql = std::make_unique<FakeHubSql>();
    hubsql->attrs[112] = 1;
  }
  void TearDown() override {
    hub.reset();  // the hub keeps its shared path: it goes before the fake client
    hubsql.reset();
    RequestTest::TearDown();
  }
  // Starts a SOAP QV_Get of user/password; the result code of the first step that failed.
  int start(const char *user, const char *password, FakeWriter *w, uint32_t extraType = 0,
            const char *subSql = nullptr) {
    WSQL_ClearRequestRecord(&rec);
    rec.table = "KXX.DISK";
    rec.methods = QV_M_GET;
    rec.requestType = QV_T_SOAPMETHOD | extraType;
    rec.subSql = subSql;
    WSQL_RecSetText(rec.userid, user);
    WSQL_RecSetText(rec.password, password);
    WSQL_Request req(hub.get(), w);
    int rc = req.InitReq(&rec, "start");
    if (rc == 0) rc = req.Start();
    req.Done(0);
    return rc;
  }
  // User ids of every private path made so far.
  std::vector<std::string> privateLogons() const {
    std::vector<std::string> out;
    for (const HubSql_Logon &l : hubsql->logons)
      if (l.userid[0] != '\0') out.emplace_back(l.userid, strnlen(l.userid, sizeof l.userid));
    return out;
  }
  std::unique_ptr<FakeHubSql> hubsql;
};

TEST_F(ValidatingHub, SoapRequestWithoutCredentialsNeverLogsOnAsTheServer) {
  // The hub's validation is learnt by this very logon (it was not known before)
  ASSERT_EQ(hub->getValidate(), 0);
  FakeWriter first;
  EXPECT_EQ(start("", "", &first), KSH_FAILED);
  EXPECT_EQ(hub->getValidate(), 3);
  ASSERT_TRUE(first.isRequestErrorSet());
  EXPECT_STREQ(first.getErrorMessage(), "Missing Userid or Password for NEX validation.");
  EXPECT_EQ(first.getErrorCode(), 401);
  EXPECT_EQ(hubsql->createPaths, 1);  // the shared path only
  // and now that it is known, before any logon
  FakeWriter second;
  EXPECT_EQ(start("", "", &second), KSH_FAILED);
  EXPECT_STREQ(second.getErrorMessage(), "Missing Userid or Password for NEX validation.");
  EXPECT_EQ(hubsql->createPaths, 1);
  // a password without a user id: refused as a logon, still without a path
  FakeWriter third;
  EXPECT_EQ(start("", "pw", &third), HUBSQL_LOGON_REFUSED);
  EXPECT_STREQ(third.getErrorMessage(), "NEX logon validation failed.");
  EXPECT_EQ(hubsql->createPaths, 1);
  // with a user id the request logs on as that user
  FakeWriter fourth;
  EXPECT_EQ(start("UUSER", "pw", &fourth), 0);
  EXPECT_FALSE(fourth.isRequestErrorSet());
  EXPECT_EQ(privateLogons(), (std::vector<std::string>{"UUSER"}));
}

TEST_F(ValidatingHub, PrivatePathWithoutAUserIdIsRefusedBelowTheRequest) {
  {
    // learn the hub's validation through the shared path first
    DS_SQLSelect shared(hub.get(), "SELECT 1");
    shared.useGlobalPath();
    ASSERT_EQ(shared.login(0), 0);
  }
  ASSERT_EQ(hub->getValidate(), 3);
  int before = hubsql->createPaths;
  DS_SQLSelect own(hub.get(), "SELECT 1");  // the default logon block: the server's own
  EXPECT_EQ(own.login(0), HUBSQL_LOGON_REFUSED);
  EXPECT_EQ(hubsql->createPaths, before);
  DS_SQLSelect moved(hub.get(), "SELECT 1");  // asked for the shared path, moved to a private one
  moved.useGlobalPath();
  EXPECT_EQ(moved.login(1), HUBSQL_LOGON_REFUSED);
  EXPECT_EQ(hubsql->createPaths, before);
}

TEST_F(ValidatingHub, SubQueryLogsOnAsTheRequestsUser) {
  FakeWriter w;
  EXPECT_EQ(start("UUSER", "pw", &w, QV_T_STATUSHIST | WSQL_RT_INPUT, "SELECT SITNAME FROM O4SRV.ISITSTSH"), 0);
  EXPECT_FALSE(w.isRequestErrorSet()) << (w.getErrorMessage() ? w.getErrorMessage() : "");
  EXPECT_EQ(privateLogons(), (std::vector<std::string>{"UUSER", "UUSER"}));
}

}  // namespace
