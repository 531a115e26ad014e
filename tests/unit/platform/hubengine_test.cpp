// The hub engine's acting user: on a hub that validates logons, whatever a statement records is
// recorded as the user that logged on, and a statement that names someone else is refused.
#include "platform/hubeng/hubengine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubtest.h"
#include "platform/ksh_hubsql.h"

namespace {

class HubActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = hubtest::tempDir("hubactor");
    uri_ = "sqlite:" + dir_ + "/actor.db";
    std::string err;
    ASSERT_EQ(HubEng_Database(uri_, &db_, &err), 0) << err;
    ASSERT_EQ(HubEng_SetUser(db_, "alice", "alice-pw", &err), 0) << err;
    ASSERT_EQ(HubEng_SetUser(db_, "longusername16ch", "pw", &err), 0) << err;
    ASSERT_EQ(HubEng_SetValidate(db_, true, &err), 0) << err;
  }
  void TearDown() override {
    if (HubSql_IsValid(path_)) {
      EXPECT_EQ(HubSql_DestroyPath(path_), 0);
    }
  }
  void logon(const char *user, const char *password) {
    if (HubSql_IsValid(path_)) {
      ASSERT_EQ(HubSql_DestroyPath(path_), 0);
    }
    HubSql_Logon l = hubtest::userLogon(user, password);
    ASSERT_EQ(HubSql_CreatePath(hubtest::remotePath(uri_).c_str(), &l, &path_), 0) << user;
  }
  void serverLogon() {
    if (HubSql_IsValid(path_)) {
      ASSERT_EQ(HubSql_DestroyPath(path_), 0);
    }
    ASSERT_EQ(hubtest::openPath(uri_, &path_), 0);
  }
  // The acting user recorded with the operator message text, or "(none)".
  std::string messageUser(const std::string &text) {
    hubtest::Result r = hubtest::run(path_, "SELECT USERID FROM O4SRV.TOPRMSGS WHERE MESSAGE = ?", {text});
    EXPECT_EQ(r.status, 0);
    return r.rows.empty() ? "(none)" : r.rows.back()[0];
  }
  std::string dir_, uri_;
  std::shared_ptr<HubDatabase> db_;
  HubSql_Handle path_{};
};

TEST_F(HubActorTest, CommandsActAsTheLoggedOnUserOnly) {
  struct Case {
    const char *what;
    std::string sql;
    std::vector<std::string> values;
    int32_t status;
  } cases[] = {
      {"own name", "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE ACTSECURE = 'alice' AND CLCMD = 'message:m1'", {}, 0},
      {"no name", "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE CLCMD = 'message:m2'", {}, 0},
      {"another name", "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE ACTSECURE = 'admin' AND CLCMD = 'message:m3'", {},
       HUBSQL_NOT_ALLOWED},
      {"another name bound", "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE ACTSECURE = ? AND CLCMD = ?",
       {"admin", "message:m4"}, HUBSQL_NOT_ALLOWED},
      {"another name in an OR", "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE CLCMD = 'message:m5' AND "
                                "(ACTSECURE = 'alice' OR ACTSECURE = 'admin')", {}, HUBSQL_NOT_ALLOWED},
      {"a pattern", "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE ACTSECURE LIKE 'a%' AND CLCMD = 'message:m6'", {},
       HUBSQL_NOT_ALLOWED},
      {"threshold as another", "SELECT CMDSTATUS FROM O4SRV.CLACTRMT WHERE ACTSECURE = 'admin' AND "
                               "CLCMD = 'thresh:<x/>'", {}, HUBSQL_NOT_ALLOWED},
      {"message row written as another", "INSERT INTO O4SRV.TOPRMSGS (MSGTIME, USERID, MESSAGE) VALUES "
                                         "('1', 'admin', 'm7')", {}, HUBSQL_NOT_ALLOWED},
      {"message row written as itself", "INSERT INTO O4SRV.TOPRMSGS (MSGTIME, USERID, MESSAGE) VALUES "
                                        "('1', ?, 'm8')", {"alice"}, 0},
      {"command row written as another", "INSERT INTO O4SRV.CLACTLCL (ACTSECURE, CLCMD) VALUES (?, 'x')", {"admin"},
       HUBSQL_NOT_ALLOWED},
      {"activation changed to another", "UPDATE O4SRV.TOBJACCL SET LSTUSRPRF = 'admin'", {}, HUBSQL_NOT_ALLOWED},
      {"reading another's rows", "SELECT ACTSECURE FROM O4SRV.CLACTLCL WHERE ACTSECURE = 'admin'", {}, 0},
  };
  logon("alice", "alice-pw");
  for (const Case &c : cases) {
    EXPECT_EQ(hubtest::run(path_, c.sql, c.values).status, c.status) << c.what;
  }
  EXPECT_EQ(messageUser("m1"), "alice");
  EXPECT_EQ(messageUser("m2"), "alice");
  for (const char *refused : {"m3", "m4", "m5", "m6", "m7"}) EXPECT_EQ(messageUser(refused), "(none)") << refused;
  EXPECT_EQ(messageUser("m8"), "alice");
  EXPECT_TRUE(hubtest::run(path_, "SELECT OVERRIDES FROM O4SRV.TTHRSOVR").rows.empty());
  EXPECT_TRUE(hubtest::run(path_, "SELECT ACTSECURE FROM O4SRV.CLACTLCL WHERE ACTSECURE = 'admin'").rows.empty());
}

// The columns hold 10 characters: a longer user id is recorded, and may be named, as its first 10.
TEST_F(HubActorTest, LongUserIdsAreRecordedAsTheColumnHoldsThem) {
  logon("longusername16ch", "pw");
  EXPECT_EQ(hubtest::run(path_, "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE ACTSECURE = 'longuserna' AND "
                                "CLCMD = 'message:l1'").status, 0);
  EXPECT_EQ(hubtest::run(path_, "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE CLCMD = 'message:l2'").status, 0);
  EXPECT_EQ(messageUser("l1"), "longuserna");
  EXPECT_EQ(messageUser("l2"), "longuserna");
}

// The server's own logon is no user: it can name nobody as acting user.
TEST_F(HubActorTest, TheServersOwnLogonNamesNobody) {
  serverLogon();
  EXPECT_EQ(hubtest::run(path_, "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE ACTSECURE = 'alice' AND "
                                "CLCMD = 'message:s1'").status, HUBSQL_NOT_ALLOWED);
  EXPECT_EQ(hubtest::run(path_, "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE CLCMD = 'message:s2'").status, 0);
  EXPECT_EQ(messageUser("s1"), "(none)");
  EXPECT_EQ(messageUser("s2"), "");
}

// Without validation nobody logged on, and the statement's own name stands.
TEST_F(HubActorTest, WithoutValidationTheStatementNamesTheActingUser) {
  std::string err;
  ASSERT_EQ(HubEng_SetValidate(db_, false, &err), 0) << err;
  logon("alice", "anything");
  EXPECT_EQ(hubtest::run(path_, "SELECT CMDSTATUS FROM O4SRV.CLACTLCL WHERE ACTSECURE = 'admin' AND "
                                "CLCMD = 'message:n1'").status, 0);
  EXPECT_EQ(messageUser("n1"), "admin");
}

}  // namespace
