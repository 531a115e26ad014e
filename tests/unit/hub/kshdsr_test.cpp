// SQL access to a hub against a scripted hub SQL client: states, the one re-connection, the
// hub's attribute decisions, input conversions, and the masking of passwords in trace lines.
#include "server/hub/kshdsr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/ksh_trace.h"
#include "server/hub/kshhub.h"
#include "unit/support/fake_hubsql.h"

namespace {

// The hub is declared after the fake client, so it is built later and destroyed first; whatever
// the hub releases at its end still meets the fake.
class DsrTest : public ::testing::Test {
 protected:
  FakeHubSql fake;
  WSQL_Hub hub{"HUB_TEST", "soap", "HUBTEST", nullptr};
};

// A statement climbs from Idle through LoggedOn and Created to Opened by login, create and open,
// and close and drop lead back down. A call made in the wrong state returns -1 and leaves the
// state alone, as the checks between the steps show.
TEST_F(DsrTest, OperationsOutOfStateAreRefusedAndChangeNothing) {
  DS_SQLSelect sel(&hub, "SELECT A FROM O4SRV.X");
  EXPECT_EQ(sel.create(0, nullptr), -1);
  EXPECT_EQ(sel.open(), -1);
  EXPECT_EQ(sel.close(), -1);
  EXPECT_EQ(sel.drop(), -1);
  EXPECT_EQ(sel.fetch(), -1);
  EXPECT_EQ(sel.setInputValue(0, 5), -1);
  EXPECT_EQ(sel.cleanInputValue(0), nullptr);
  char buf[8];
  EXPECT_EQ(sel.GetOutputValue(0, buf), -1);
  EXPECT_EQ(sel.CurrentState(), DS_SQLRequest::Idle);

  sel.useGlobalPath();
  ASSERT_EQ(sel.login(0), 0);
  EXPECT_EQ(sel.CurrentState(), DS_SQLRequest::LoggedOn);
  EXPECT_EQ(sel.login(0), -1);
  EXPECT_EQ(sel.open(), -1);
  ASSERT_EQ(sel.create(0, nullptr), 0);
  EXPECT_EQ(sel.CurrentState(), DS_SQLRequest::Created);
  EXPECT_EQ(sel.close(), -1);
  ASSERT_EQ(sel.open(), 0);
  EXPECT_EQ(sel.CurrentState(), DS_SQLRequest::Opened);
  EXPECT_EQ(sel.drop(), -1);
  // Running out of rows does not end the Opened state; the close below is still needed and
  // accepted.
  EXPECT_EQ(sel.fetch(), HUBSQL_NO_MORE_ROWS);
  // A failing close or drop hands its status to the caller but still takes the state one step
  // back. Otherwise the statement would stay Opened and could be neither dropped nor used again.
  fake.closeStatus = 1103;
  EXPECT_EQ(sel.close(), 1103);
  EXPECT_EQ(sel.CurrentState(), DS_SQLRequest::Created);
  fake.dropStatus = 1103;
  EXPECT_EQ(sel.drop(), 1103);
  EXPECT_EQ(sel.CurrentState(), DS_SQLRequest::LoggedOn);
  EXPECT_EQ(fake.liveRequests(), 0);
}

// The hub starts without a server path, so login has to look it up first. As the failing path is
// already fresh, status 150 is returned after one attempt, and the node name found by the lookup
// stays with the hub.
TEST_F(DsrTest, UnknownServerPathIsLookedUpOnceAndNotRetried) {
  fake.createPathStatus = {150};
  DS_SQLSelect sel(&hub, "SELECT A FROM O4SRV.X");
  sel.useGlobalPath();
  EXPECT_EQ(sel.login(0), 150);
  EXPECT_EQ(fake.lookups, 1);
  EXPECT_EQ(fake.createPaths, 1);
  EXPECT_EQ(fake.pathTexts[0],
            "NCS:{SOCKET=sqlite:hub.db} QV/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}");
  EXPECT_EQ(sel.CurrentState(), DS_SQLRequest::Idle);
  EXPECT_EQ(hub.getNodeID(), "HUBNODE");
}

// Here the path was known beforehand and may be out of date. A status from 150 to 199 discards it,
// looks it up once and tries again: {199, 0} makes two create calls and succeeds, while {150, 150}
// returns the second failure. 149 and 200 lie just outside the range and are returned at once.
TEST_F(DsrTest, LostConnectionWithKnownPathReconnectsExactlyOnce) {
  (void)hub.setServerPath("sqlite:old.db", "HUBNODE");
  struct Case {
    std::deque<int32_t> statuses;
    int result;
    int createPaths;
    int lookups;
  } cases[] = {
      {{150, 150}, 150, 2, 1},  // second failure is returned
      {{199, 0}, 0, 2, 1},      // second attempt succeeds
      {{149}, 149, 1, 0},       // not a lost connection: no retry
      {{200}, 200, 1, 0},
      {{1005}, 1005, 1, 0},
  };
  for (auto &c : cases) {
    // Takes the place of the fixture's fake for this case, so the call counters start at zero; the
    // hub is new as well, because it remembers its path.
    FakeHubSql f;
    f.createPathStatus = c.statuses;
    WSQL_Hub h("HUB_TEST", "soap", "HUBTEST", nullptr);
    (void)h.setServerPath("sqlite:old.db", "HUBNODE");
    DS_SQLSelect sel(&h, "SELECT A FROM O4SRV.X");
    sel.useGlobalPath();
    EXPECT_EQ(sel.login(0), c.result) << c.statuses.front();
    EXPECT_EQ(f.createPaths, c.createPaths) << c.statuses.front();
    EXPECT_EQ(f.lookups, c.lookups) << c.statuses.front();
    // statuses outside 150..199 leave the hub's server path as it was
    if (c.lookups == 0) {
      EXPECT_TRUE(h.hasServerPath());
    }
    EXPECT_EQ(sel.CurrentState(), c.result == 0 ? DS_SQLRequest::LoggedOn : DS_SQLRequest::Idle);
  }
}

// Attribute 112 counts only if the attributes could be read and the level in attribute 103 is
// above 399: then 1 gives validate 3, 0 gives 1 and another value such as 7 gives 2. At level 399,
// or when reading fails with 1103, the result is 2 whatever attribute 112 holds.
TEST_F(DsrTest, AttributesOfTheFirstSharedPathDecideValidation) {
  struct Case {
    int32_t level;
    int32_t validateAttr;
    int32_t attrStatus;
    int validate;
  } cases[] = {
      {630, 1, 0, 3}, {630, 0, 0, 1}, {630, 7, 0, 2}, {399, 1, 0, 2}, {399, 0, 0, 2}, {630, 0, 1103, 2},
  };
  for (auto &c : cases) {
    FakeHubSql f;
    f.attrs[103] = c.level;
    f.attrs[112] = c.validateAttr;
    f.getAttrStatus = c.attrStatus;
    WSQL_Hub h("HUB_TEST", "soap", "HUBTEST", nullptr);
    DS_SQLSelect sel(&h, "SELECT A FROM O4SRV.X");
    sel.useGlobalPath();
    int rc = sel.login(0);
    // The decision is stored in the hub even in the rows where login itself is refused.
    EXPECT_EQ(h.getValidate(), c.validate) << c.level << "/" << c.validateAttr;
    // only a hub that reported its languages is national-language capable
    EXPECT_EQ(rc, (c.level > 399 && c.attrStatus == 0) ? 0 : HUBSQL_NOT_NLS);
    if (c.attrStatus == 0) {
      // Holds in the rows with level 399 too, so the version is not taken from attribute 103.
      EXPECT_EQ(h.getNEXVersion(), 630);
      EXPECT_EQ(h.getNEXBuild(), 12);
    }
  }
}

TEST_F(DsrTest, HubWithoutNationalLanguagesRefusesEveryLogin) {
  fake.attrs[11] = 0;
  // The second round meets a shared path that already exists, and must be refused just like the
  // round that created it.
  for (int i = 0; i < 2; ++i) {
    DS_SQLSelect shared(&hub, "SELECT A FROM O4SRV.X");
    shared.useGlobalPath();
    EXPECT_EQ(shared.login(0), HUBSQL_NOT_NLS);
    DS_SQLSelect priv(&hub, "SELECT A FROM O4SRV.X");
    EXPECT_EQ(priv.login(0), HUBSQL_NOT_NLS);
    EXPECT_EQ(priv.CurrentState(), DS_SQLRequest::Idle);
  }
  // the shared path is made once and kept by the hub; refused private paths are not leaked
  EXPECT_EQ(fake.livePaths(), 1);
}

// The transaction asks for the shared path, but with validate 3 and login(1) it has to run under
// the user's own logon. The shared path is still made first, since its attributes are what reveals
// that the hub validates.
TEST_F(DsrTest, SoapRequestsOfAValidatingHubMoveToAPrivatePath) {
  fake.attrs[112] = 1;  // validate 3
  DS_SQLTransaction tx(&hub, "INSERT INTO O4SRV.X (A) VALUES(1)");
  tx.useGlobalPath();
  ASSERT_EQ(tx.setLogon("alice", "pw", "10.0.0.1"), 0);
  ASSERT_EQ(tx.login(1), 0);
  EXPECT_FALSE(tx.usesGlobalPath());
  ASSERT_EQ(fake.createPaths, 2);  // the shared path for the attributes, then the private one
  EXPECT_EQ(std::string(fake.logons[1].userid, 5), "alice");
  // The shared path's logon begins with a NUL: no user's identity may sit on a path that other
  // requests use.
  EXPECT_EQ(std::string(fake.logons[0].userid, 1), std::string(1, '\0'));
  ASSERT_EQ(tx.create(0, nullptr), 0);
  ASSERT_EQ(tx.executeTransaction(), 0);
  EXPECT_EQ(fake.livePaths(), 2);
}

TEST_F(DsrTest, DestructionReleasesPrivatePathsButNeverTheSharedOne) {
  {
    DS_SQLSelect shared(&hub, "SELECT A FROM O4SRV.X");
    shared.useGlobalPath();
    ASSERT_EQ(shared.login(0), 0);
    ASSERT_EQ(shared.create(0, nullptr), 0);
    ASSERT_EQ(shared.open(), 0);  // left open: the destructor closes and drops
    // Declared last, so destroyed first: its private path goes while the shared one is still in
    // use by the other statement.
    DS_SQLSelect priv(&hub, "SELECT A FROM O4SRV.X");
    ASSERT_EQ(priv.login(0), 0);
    EXPECT_EQ(fake.livePaths(), 2);
  }
  EXPECT_EQ(fake.livePaths(), 1);
  EXPECT_EQ(fake.liveRequests(), 0);
  // State 1 means that the hub still holds its shared path; a lost connection sets it to 0.
  EXPECT_EQ(hub.getGlobalState(), 1);
}

// After a failed open the statement is dropped in both cases, but the path is treated differently.
// A private path belongs to the statement and is released, which leads to Idle; the shared path is
// the hub's, so the statement falls back to LoggedOn and can be created again.
TEST_F(DsrTest, FailedOpenOnAPrivatePathDropsAndReleases) {
  DS_SQLSelect priv(&hub, "SELECT A FROM O4SRV.X");
  ASSERT_EQ(priv.login(0), 0);
  ASSERT_EQ(priv.create(0, nullptr), 0);
  fake.openStatus = {1101};
  EXPECT_EQ(priv.open(), 1101);
  EXPECT_EQ(priv.CurrentState(), DS_SQLRequest::Idle);
  EXPECT_EQ(fake.liveRequests(), 0);
  EXPECT_EQ(fake.livePaths(), 1);  // the shared path made for the attributes stays

  DS_SQLSelect shared(&hub, "SELECT A FROM O4SRV.X");
  shared.useGlobalPath();
  ASSERT_EQ(shared.login(0), 0);
  ASSERT_EQ(shared.create(0, nullptr), 0);
  fake.openStatus = {1101};
  EXPECT_EQ(shared.open(), 1101);
  EXPECT_EQ(shared.CurrentState(), DS_SQLRequest::LoggedOn);
}

// 170 lies in the range of a lost connection. Unlike login, open does not try again: it returns
// the status, and the hub gives up both its shared path and the server path, so the next login
// needs a second lookup.
TEST_F(DsrTest, LostConnectionDuringAStatementDropsTheSharedPath) {
  DS_SQLSelect sel(&hub, "SELECT A FROM O4SRV.X");
  sel.useGlobalPath();
  ASSERT_EQ(sel.login(0), 0);
  ASSERT_EQ(sel.create(0, nullptr), 0);
  fake.openStatus = {170};
  EXPECT_EQ(sel.open(), 170);
  EXPECT_EQ(hub.getGlobalState(), 0);
  EXPECT_FALSE(hub.hasServerPath());
  EXPECT_EQ(fake.livePaths(), 0);
  // the next statement finds the hub again
  DS_SQLSelect again(&hub, "SELECT A FROM O4SRV.X");
  again.useGlobalPath();
  EXPECT_EQ(again.login(0), 0);
  EXPECT_EQ(fake.lookups, 2);
}

// Prepares a statement with chosen input variables and reads back the raw bytes that a conversion
// stored in them.
class DsrInputTest : public DsrTest {
 protected:
  // The fixture keeps ownership, and the next call destroys the statement returned here. The
  // columns have to be set before create, which builds the input descriptor from them.
  DS_SQLSelect *prepared(std::vector<FakeHubSql::Column> cols) {
    fake.inputs = cols;
    sel_.reset(new DS_SQLSelect(&hub, "SELECT A FROM O4SRV.X WHERE A = ?"));
    sel_->useGlobalPath();
    EXPECT_EQ(sel_->login(0), 0);
    EXPECT_EQ(sel_->create(0, nullptr), 0);
    return sel_.get();
  }
  // Reads sqllen bytes, not up to a NUL, because binary values such as 00 00 00 2A contain zeros.
  // This checks the stored length as well.
  std::string bytes(int i) {
    sqlvar &v = sel_->getInputSQLDA()->sqlvar[i];
    return std::string(v.sqldata, static_cast<size_t>(v.sqllen));
  }
  // Belongs to the derived class, so it is destroyed before the hub and the fake client that it
  // uses.
  std::unique_ptr<DS_SQLSelect> sel_;
};

// Length -1 stands for terminated text. Integers are stored with the high byte first: 123456 is
// 0x01E240, hence 00 01 E2 40. The prefix selects the base, so "010" is 8. Type 1008 takes "0x1F"
// as a number at capacities 1 and 2, but as characters at 3 and 8. Type 452 is filled up with
// blanks, while 448 keeps the shorter length.
TEST_F(DsrInputTest, TextConversionsByType) {
  struct Case {
    int16_t type;
    int16_t capacity;
    const char *text;
    int16_t length;
    int result;
    std::string stored;
  } cases[] = {
      {496, 4, "42", 2, -1, ""},                     // numbers only as terminated text
      {496, 4, "42", -1, 0, std::string("\0\0\0\x2a", 4)},
      {496, 4, "123456", -1, 0, std::string("\0\x01\xe2\x40", 4)},  // not cut at the capacity
      {496, 4, "-1", -1, 0, std::string("\xff\xff\xff\xff", 4)},
      {496, 4, "0x10", -1, 0, std::string("\0\0\0\x10", 4)},
      {496, 4, "010", -1, 0, std::string("\0\0\0\x08", 4)},
      {496, 4, "12abc", -1, -1, ""},                 // not a number
      {500, 2, "0x12345", -1, 0, std::string("\x23\x45", 2)},  // low 16 bits
      {2, 2, "65535", -1, 0, std::string("\xff\xff", 2)},
      {1006, 4, "0xDEADBEEF", -1, 0, std::string("\xde\xad\xbe\xef", 4)},
      {1008, 1, "0x1F", -1, 0, std::string("\x1f", 1)},
      {1008, 2, "0x1F", -1, 0, std::string("\0\x1f", 2)},
      {1008, 8, "0x1F", -1, 0, "0x1F"},              // wide variable: the characters
      {1008, 3, "0x1F", -1, 0, "0x1"},
      {1008, 4, "AB", -1, 0, "AB"},
      {448, 8, "abc", -1, 0, "abc"},
      {448, 4, "abcdefgh", -1, 0, "abcd"},
      {1018, 8, "abcdefgh", 5, 0, "abcde"},
      {452, 6, "EM", 2, 0, "EM    "},
      {1022, 4, "abcdef", -1, 0, "abcd"},
      {460, 8, "xyz", -1, 0, "xyz"},
  };
  for (auto &c : cases) {
    DS_SQLSelect *s = prepared({{c.type, c.capacity}});
    ASSERT_NE(s->cleanInputValue(0), nullptr);
    EXPECT_EQ(s->setInputValue(0, c.text, c.length), c.result) << c.type << " " << c.text;
    // A refused text stores no value, so there are no bytes to compare.
    if (c.result == 0) {
      EXPECT_EQ(bytes(0), c.stored) << c.type << " " << c.text;
    }
  }
}

TEST_F(DsrInputTest, DoublesIntsRawDataAndCleaning) {
  DS_SQLSelect *s = prepared({{480, 8}, {496, 4}, {452, 4}, {448, 4}, {1008, 4}});
  ASSERT_EQ(s->setInputValue(0, "2.5", -1), 0);
  double d = 0;
  // A double, unlike the integers, is kept in the machine's own layout; memcpy reads it without
  // relying on the alignment of sqldata.
  std::memcpy(&d, s->getInputSQLDA()->sqlvar[0].sqldata, 8);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(s->setInputValue(0, 7), -1);  // int form only for INTEGER
  // 258 is 1 * 256 + 2, which gives the bytes 00 00 01 02.
  EXPECT_EQ(s->setInputValue(1, 258), 0);
  EXPECT_EQ(bytes(1), std::string("\0\0\x01\x02", 4));
  // a CHAR value never keeps characters of an earlier, longer one
  ASSERT_EQ(s->setInputValue(2, "WXYZ", -1), 0);
  ASSERT_EQ(s->setInputValue(2, "EM", -1), 0);
  EXPECT_EQ(bytes(2), "EM  ");
  ASSERT_EQ(s->setInputValue(2, "WXYZ", -1), 0);
  ASSERT_NE(s->cleanInputValue(2), nullptr);
  EXPECT_EQ(bytes(2), "    ");
  // a CHAR variable whose length is shorter than the text still holds the whole text
  s->getInputSQLDA()->sqlvar[2].sqllen = 0;
  ASSERT_EQ(s->setInputValue(2, "EM", 2), 0);
  EXPECT_EQ(bytes(2), "EM");
  ASSERT_EQ(s->setInputValue(3, "ab", -1), 0);
  ASSERT_NE(s->cleanInputValue(3), nullptr);
  EXPECT_EQ(bytes(3), "ab");  // VARCHAR untouched
  const unsigned char raw[] = {1, 2, 3};
  // The cast selects the overload for raw data, which stores the bytes without conversion or
  // padding.
  EXPECT_EQ(s->setInputValue(4, static_cast<const void *>(raw), 3), 0);
  EXPECT_EQ(bytes(4), "\x01\x02\x03");
  // The array holds 3 bytes, so the length of 5 has to be refused before anything is read from it.
  EXPECT_EQ(s->setInputValue(4, static_cast<const void *>(raw), 5), -1);  // above the capacity
  EXPECT_EQ(s->setInputValue(5, "x", -1), -1);
  EXPECT_EQ(s->cleanInputValue(5), nullptr);
  EXPECT_EQ(s->setInputValue(-1, "x", -1), -1);
}

// The fake finds the result by the exact text of the statement, so the key and the text given to
// sel must stay identical.
TEST_F(DsrTest, OutputValuesAreBoundedByColumnAndBuffer) {
  fake.results["SELECT A,B FROM O4SRV.X"] = {{{452, 4}, {448, 8}}, {{"ab", "hello"}}};
  DS_SQLSelect sel(&hub, "SELECT A,B FROM O4SRV.X");
  sel.useGlobalPath();
  ASSERT_EQ(sel.login(0), 0);
  ASSERT_EQ(sel.create(0, nullptr), 0);
  ASSERT_EQ(sel.open(), 0);
  ASSERT_EQ(sel.fetch(), 0);
  // Zeroed, so that the comparison with "hello" finds an end whether or not the call writes a
  // terminator.
  char buf[16] = {0};
  EXPECT_EQ(sel.GetOutputValue(1, buf), 0);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(sel.GetOutputValue(2, buf), -1);  // column equal to the number in use
  EXPECT_EQ(sel.GetOutputValue(-1, buf), -1);
  size_t n = 0;
  EXPECT_EQ(sel.GetOutputValue(0, buf, sizeof buf, &n), 0);
  // The value was scripted as "ab", but a column of type 452 and width 4 is delivered at its full
  // width.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(sel.GetOutputValue(1, buf, 3, &n), -1);  // does not fit
  EXPECT_EQ(sel.fetch(), HUBSQL_NO_MORE_ROWS);
  EXPECT_EQ(sel.close(), 0);
}

// A password of 17 characters refuses the whole logon: the user id, though short enough, is not
// stored either. Sixteen characters fill the field without a terminator, so the fields at offsets
// 0, 16 and 32 are read by length.
TEST_F(DsrTest, LogonFieldsLongerThanSixteenAreRefused) {
  DS_SQLSelect sel(&hub, "SELECT A FROM O4SRV.X");
  EXPECT_EQ(sel.setLogon("u", "12345678901234567", nullptr), -1);
  EXPECT_EQ(sel.loginId()[0], '\0');
  EXPECT_EQ(sel.setLogon("u", "1234567890123456", "addr"), 0);
  EXPECT_EQ(std::string(sel.loginId() + 16, 16), "1234567890123456");
  EXPECT_EQ(std::string(sel.loginId() + 32, 4), "addr");
}

TEST(DsrTrace, PasswordIsShownOnlyAsAFixedMaskWhateverItsLength) {
  const char *tmp = std::getenv("KSH_TEST_TMP");
  std::string dir = tmp ? tmp : "/tmp";
  std::string cmd = "mkdir -p '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string file = dir + "/kshdsr_trace_" + std::to_string(getpid()) + ".log";
  setenv("KSH_TRACE", "0xFF", 1);
  setenv("KSH_TRACE_FILE", file.c_str(), 1);
  // The trace settings in the environment take effect through this call, so it has to follow both
  // setenv calls and is repeated after they are undone.
  KSH_TraceReconfigure();
  {
    FakeHubSql fake;
    WSQL_Hub hub("HUB_TEST", "soap", "HUBTEST", nullptr);
    DS_SQLSelect ok(&hub, "SELECT A FROM O4SRV.X");
    ASSERT_EQ(ok.setLogon("alice", "s3crT", "10.1.2.3"), 0);
    ASSERT_EQ(ok.login(0), 0);
    // Set after the first login, which has already made the shared path, so the status hits the
    // private path of the second statement. 1005 is no lost connection and is returned without
    // another attempt.
    fake.createPathStatus = {1005};
    DS_SQLSelect refused(&hub, "SELECT A FROM O4SRV.X");
    ASSERT_EQ(refused.setLogon("bob", "Pa55word_Long_16", "10.1.2.4"), 0);
    EXPECT_EQ(refused.login(0), 1005);
  }
  unsetenv("KSH_TRACE");
  unsetenv("KSH_TRACE_FILE");
  KSH_TraceReconfigure();
  std::string text = FakeReadFile(file);
  std::remove(file.c_str());
  // Passwords of 5 and of 16 characters both appear as seven x, so the trace does not reveal their
  // length.
  EXPECT_NE(text.find("Create Path Logon 'alice' 'xxxxxxx' '10.1.2.3'"), std::string::npos) << text;
  EXPECT_NE(text.find("Create Path Error st=1005 for 'bob' 'xxxxxxx' '10.1.2.4'"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3crT"), std::string::npos);
  // Searches for the first eight characters only, so a password that was cut short in the trace
  // would be found as well.
  EXPECT_EQ(text.find("Pa55word"), std::string::npos);
}

}  // namespace
