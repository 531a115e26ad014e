// The hub SQL client against the demo hub, on both backends: routing, history, the current
// situation status, command tables, result and input descriptions, logons, asynchronous opens,
// handles, the hub directory and many threads at once.
#include "platform/ksh_hubsql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "hubtest.h"
#include "platform/hubeng/hubengine.h"

using hubtest::firstColumn;
using hubtest::Result;
using hubtest::run;

namespace {

// Every test runs on its own hub: SetUp makes a temporary directory and a hub address for the
// backend named by the test parameter, then opens path_ on it. The tests compare exact rows and
// counts of the demo data, so a hub shared between tests would break them as soon as one test
// writes.
class HubSqlTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once, so path_ is still the zero handle when TearDown runs.
    if (GetParam() == "pg" && !hubtest::havePg()) GTEST_SKIP() << "KSH_TEST_PG_URI is not set";
    dir_ = hubtest::tempDir("hubsql");
    uri_ = hubtest::newHubUri(GetParam(), dir_);
    ASSERT_EQ(hubtest::openPath(uri_, &path_), 0);
  }
  void TearDown() override {
    // The path may be missing here, because the test was skipped or the open failed, or because
    // the test destroyed it itself, as the handle test does.
    if (HubSql_IsValid(path_)) (void)HubSql_DestroyPath(path_);
  }
  // Runs one statement on the fixture's path; the values are bound to the ? markers in order.
  Result q(const std::string &sql, const std::vector<std::string> &values = {}) { return run(path_, sql, values); }

  std::string dir_;
  std::string uri_;
  HubSql_Handle path_{};
};

// Each TEST_P body below runs once per backend with the same expectations, so a difference between
// SQLite and PostgreSQL shows up as a failure of one of the two.
INSTANTIATE_TEST_SUITE_P(Backends, HubSqlTest, ::testing::Values("sqlite", "pg"));

TEST_P(HubSqlTest, NodeListsOfTheDemoHub) {
  // Text in double quotes is a string value in this SQL, not a column name. HUB_DEMO is expected
  // twice, since it is one of the four nodes in *ALL_NEX and also the single entry of *HUB.
  Result r = q("SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"*ALL_NEX\" OR NODELIST = \"*HUB\"");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(firstColumn(r),
            (std::vector<std::string>{"HUB_DEMO", "REMOTE_EAST", "REMOTE_WEST", "REMOTE_NORTH", "HUB_DEMO"}));
  for (const auto &row : r.rows) EXPECT_EQ(row[1], "M");
  // A managed system's list is its "V" row naming the server it is reached through.
  r = q("SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"db02:KXX\"");
  // The size is asserted, not merely expected, because the next line indexes the first row.
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"REMOTE_WEST", "V"}));
  // CHAR comparisons ignore trailing blanks, as the server's blank-padded input values need.
  r = q("SELECT O4ONLINE,ORIGINNODE,PRODUCT FROM O4SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;", {"EM", "SM  "});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.rows.size(), 4u);
  EXPECT_EQ(r.rows[3], (std::vector<std::string>{"N", "REMOTE_NORTH", "SM"}));
}

TEST_P(HubSqlTest, ProductRowsFollowAtAndNodeList) {
  // One query and the systems whose rows it must return. AT picks the servers, the NODELIST
  // setting narrows to a list or a single system, and a system has to pass both to appear.
  struct Case {
    const char *sql;
    std::vector<std::string> systems;  // distinct ORIGINNODE values in row order
  };
  const Case cases[] = {
      // Without AT the hub itself is meant: the systems it reaches directly.
      {"SELECT ORIGINNODE FROM KXX.CPU", {"hubagent:KXX"}},
      {"SELECT ORIGINNODE FROM KXX.CPU AT (\"*HUB\")", {"hubagent:KXX"}},
      {"SELECT ORIGINNODE FROM KXX.CPU AT (\"REMOTE_EAST\")", {"web01:KXX", "web02:KXX"}},
      // db02 is offline; REMOTE_NORTH is offline, so app01 is not reached.
      {"SELECT ORIGINNODE FROM KXX.CPU AT (\"REMOTE_WEST\", \"REMOTE_NORTH\")", {"db01:KXX"}},
      {"SELECT ORIGINNODE FROM KXX.CPU AT (\"HUB_DEMO\",\"REMOTE_EAST\",\"REMOTE_WEST\",\"REMOTE_NORTH\") WHERE "
       "SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)",
       {"hubagent:KXX", "web01:KXX", "web02:KXX", "db01:KXX"}},
      {"SELECT ORIGINNODE FROM KXX.CPU AT (\"REMOTE_EAST\", \"REMOTE_WEST\") WHERE SYSTEM.PARMA(\"NODELIST\", "
       "\"*WEB_SERVERS\", 12)",
       {"web01:KXX", "web02:KXX"}},
      {"SELECT ORIGINNODE FROM KXX.CPU AT (\"REMOTE_EAST\") WHERE SYSTEM.PARMA(\"NODELIST\", \"web02:KXX\", 9)",
       {"web02:KXX"}},
      {"SELECT ORIGINNODE FROM KXX.CPU AT (\"REMOTE_WEST\") WHERE SYSTEM.PARMA(\"NODELIST\", \"web02:KXX\", 9)", {}},
      {"SELECT ORIGINNODE FROM KXX.CPU AT (\"REMOTE_NORTH\") WHERE SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)", {}},
      {"SELECT ORIGINNODE FROM KXX.CPU AT (\"NO_SUCH_NODE\")", {}},
      // A setting inside OR is still only a setting; the condition beside it narrows.
      {"SELECT ORIGINNODE FROM KXX.CPU AT (\"REMOTE_EAST\") WHERE SYSTEM.PARMA(\"X\", \"y\", 1) OR ORIGINNODE = "
       "\"web01:KXX\"",
       {"web01:KXX"}},
  };
  for (const Case &c : cases) {
    Result r = q(c.sql);
    ASSERT_EQ(r.status, 0) << c.sql;
    // A system can have several CPU rows, so neighbouring repeats are folded into one name: the
    // four rows of REMOTE_EAST become web01:KXX, web02:KXX. Only neighbours are folded, so a
    // system whose rows were not together would appear twice and fail the comparison.
    std::vector<std::string> seen;
    for (const std::string &n : firstColumn(r)) {
      if (seen.empty() || seen.back() != n) seen.push_back(n);
    }
    EXPECT_EQ(seen, c.systems) << c.sql;
  }
  // An empty answer still describes its columns.
  Result r = q("SELECT ORIGINNODE, BUSYPCT FROM KXX.CPU AT (\"REMOTE_NORTH\")");
  // No system is reached through REMOTE_NORTH, so the column list cannot have been taken from a
  // row.
  ASSERT_EQ(r.cols.size(), 2u);
  EXPECT_EQ(r.cols[1].type, 496);
}

TEST_P(HubSqlTest, HistoryReadsTheHistoryTableWriteTimeFirst) {
  Result r = q("SELECT * FROM KXX.DISK AT (\"REMOTE_EAST\") HISTORY() WHERE SYSTEM.PARMA(\"NODELIST\", "
               "\"web01:KXX\", 9)");
  ASSERT_EQ(r.status, 0);
  ASSERT_FALSE(r.cols.empty());
  // SELECT * on history puts WRITETIME before ORIGINNODE.
  EXPECT_EQ(r.cols[0].name, "WRITETIME");
  EXPECT_EQ(r.cols[0].type, 452);
  EXPECT_EQ(r.cols[0].cap, 16);
  EXPECT_EQ(r.cols[1].name, "ORIGINNODE");
  ASSERT_EQ(r.rows.size(), 24u);
  // The stamps are compared as text, which gives time order because they all have the same
  // 16-character width. The strict comparison also rules out two rows with the same stamp.
  for (size_t i = 1; i < r.rows.size(); i++) EXPECT_LT(r.rows[i - 1][0], r.rows[i][0]);
  // The current table of the same system has its own rows.
  r = q("SELECT MOUNTPT FROM KXX.DISK AT (\"REMOTE_EAST\") WHERE SYSTEM.PARMA(\"NODELIST\", \"web01:KXX\", 9)");
  EXPECT_EQ(firstColumn(r), (std::vector<std::string>{"/", "/var", "/srv"}));
  // Conditions apply to the history rows, WRITETIME included.
  r = q("SELECT WRITETIME FROM KXX.CPU HISTORY() WHERE WRITETIME >= \"1261222200000000\"");
  ASSERT_EQ(r.status, 0);
  // There is no AT, so these are history rows of the hub's own system only.
  EXPECT_EQ(r.rows.size(), 4u);
}

TEST_P(HubSqlTest, StatusInsertKeepsCurrentStatus) {
  // The ten markers take the ten bound values in column order. The rows go into TSITSTSH, and the
  // test then reads the current status from ISITSTSH, which it never writes itself.
  const char *ins =
      "INSERT INTO O4SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,ORIGINNODE,ATOMIZE,TYPE,DELTASTAT,RESULTS,LCLTMSTMP,"
      "GBLTMSTMP,LOCFLAG,NODE) VALUES( ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )";
  ASSERT_EQ(q(ins, {"Disk_Space_Low", "web01:KXX", "/var", "0", "A", "USR=op~", "1261222120000000",
                    "1261222120000000", "  ", "HUB_DEMO"})
                .status,
            0);
  ASSERT_EQ(q(ins, {"Disk_Space_Low", "web02:KXX", "/var", "0", "Y", "USR=op~", "1261222120000000",
                    "1261222120000000", "  ", "HUB_DEMO"})
                .status,
            0);
  Result r = q("SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM O4SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME "
               "= \"Disk_Space_Low\"");
  ASSERT_EQ(r.status, 0);
  // Two rows and not three: web01:KXX already had a status from the seed data, and the "A"
  // inserted above has taken its place.
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"Disk_Space_Low", "web01:KXX", "/var", "0", "A"}));
  EXPECT_EQ(r.rows[1][4], "Y");
  // Literal form, as the method defaults write it with values.
  ASSERT_EQ(q("INSERT INTO O4SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,ORIGINNODE,ATOMIZE,DELTASTAT) VALUES(  "
              "\"Disk_Space_Low\" , \"web01:KXX\" , N\"/var\" , \"N\" )")
                .status,
            0);
  // ISITSTSH shows only the latest status of web01:KXX, while TSITSTSH, read next, keeps every
  // insert in order. The same two queries also show that single quotes work for strings as well as
  // double quotes.
  r = q("SELECT DELTASTAT FROM O4SRV.ISITSTSH WHERE SITNAME = 'Disk_Space_Low' AND ORIGINNODE = 'web01:KXX'");
  EXPECT_EQ(firstColumn(r), (std::vector<std::string>{"N"}));
  r = q("SELECT DELTASTAT FROM O4SRV.TSITSTSH WHERE SITNAME = 'Disk_Space_Low' AND ORIGINNODE = 'web01:KXX'");
  EXPECT_EQ(firstColumn(r), (std::vector<std::string>{"Y", "A", "N"}));  // the seed's raise, then ours
}

TEST_P(HubSqlTest, CommandTablesRunMessagesAndThresholds) {
  // Selecting from a command table with a CLCMD condition runs the command, and the row that comes
  // back carries its outcome. Inside the double-quoted value a doubled quote stands for one, so
  // the stored message reads: Disk "/var" is filling.
  Result r = q("SELECT ACTSECURE, CLCMD, CMDSTATUS, CMDRESULT FROM O4SRV.CLACTLCL WHERE  ACTSECURE = \"oper1\" AND "
               "CLCMD = \"message:severity=High;Category=Disk;message=Disk \"\"/var\"\" is filling\"");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][2], "0");
  // The outcome row alone would not prove that anything was stored, so the message table is read
  // as well. USERID comes from the ACTSECURE condition, the other fields from the key=value parts
  // of the command.
  r = q("SELECT USERID, SEVERITY, CATEGORY, MESSAGE FROM O4SRV.TOPRMSGS");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"oper1", "High", "Disk", "Disk \"/var\" is filling"}));
  EXPECT_EQ(r.cols[3].type, 1018);

  const std::string doc = "<?xml version=\"1.0\"?><overrides><situation name=\"CPU_Busy\"><threshold "
                          "column=\"BUSYPCT\">95</threshold></situation></overrides>";
  // The command may also arrive as a bound value. That spares the document the quote doubling a
  // literal would need, and it must come back byte for byte.
  r = q("SELECT * FROM O4SRV.CLACTRMT WHERE ACTSECURE = ? AND CLCMD = ?", {"oper2", "thresh:" + doc});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][3], "Threshold override recorded");
  r = q("SELECT USERID, OVERRIDES FROM O4SRV.TTHRSOVR");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"oper2", doc}));

  // A command that cannot be run still yields a row, with the failure in CMDSTATUS and CMDRESULT.
  r = q("SELECT CMDSTATUS, CMDRESULT FROM O4SRV.CLACTLCL WHERE CLCMD = 'reboot:now'");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"1", "Unknown command"}));
  r = q("SELECT CMDSTATUS FROM O4SRV.CLACTRMT WHERE CLCMD = 'thresh:not xml'");
  EXPECT_EQ(firstColumn(r), (std::vector<std::string>{"1"}));
  // Without a command condition the table lists what ran.
  r = q("SELECT CLCMD FROM O4SRV.CLACTLCL");
  // The message and the refused reboot are both listed, so failed commands are kept too. The two
  // thresh commands went to CLACTRMT and do not count here, and listing the table adds no entry.
  EXPECT_EQ(r.rows.size(), 2u);
}

TEST_P(HubSqlTest, AccessListAndApplicationsPerNode) {
  ASSERT_EQ(q("INSERT INTO O4SRV.TOBJACCL AT (\"*HUB\") ( OBJNAME,OBJCLASS,NODEL,LSTUSRPRF,OPERATION,QIBCLASSID,"
              "LSTDATE) VALUES( \"CPU_Busy\" , \"5140\" , \"HUB_DEMO\" , \"oper\" , \"T\" , \"5625\" , \" \" )")
                .status,
            0);
  Result r = q("SELECT OBJNAME, OPERATION, LSTDATE FROM O4SRV.TOBJACCL");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][1], "T");
  EXPECT_EQ(r.rows[0][2].size(), 16u);  // a blank date becomes the time of the change
  r = q("SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"HUB_DEMO\")");
  EXPECT_EQ(firstColumn(r), (std::vector<std::string>{"O4SRV", "KXX"}));
  r = q("SELECT APPL_NAME FROM SYSTEM.SYSAPPLS AT (\"REMOTE_WEST\")");
  EXPECT_EQ(firstColumn(r), (std::vector<std::string>{"KXX"}));
  // AT with a managed system instead of a server reaches nothing, so no application is found.
  r = q("SELECT APPL_NAME FROM SYSTEM.SYSAPPLS AT (\"web01:KXX\")");
  EXPECT_TRUE(r.rows.empty());
  r = q("SELECT TABL_NAME, COLCOUNT FROM SYSTEM.SYSTABLES WHERE APPL_NAME = 'KXX' AND TABL_NAME = 'DISK'");
  ASSERT_EQ(r.rows.size(), 1u);
  // Integers reach the test as text, because the Result rows hold strings.
  EXPECT_EQ(r.rows[0][1], "7");
  EXPECT_EQ(r.cols[1].type, 500);
  r = q("SELECT * FROM O4SRV.UTCTIME");
  ASSERT_EQ(r.rows.size(), 1u);
  // The time has the 16-character form of the status stamps above, such as 1261222120000000, which
  // begins with 1.
  EXPECT_EQ(r.rows[0][0].size(), 16u);
  EXPECT_EQ(r.rows[0][0][0], '1');
}

TEST_P(HubSqlTest, DescriptionsLayoutAndBigEndianIntegers) {
  HubSql_Handle stmt{}, req{}, cur{};
  // Two tables in FROM are refused when the statement is prepared, before any request exists.
  ASSERT_EQ(HubSql_PrepareStatement(path_,
                                    "SELECT ORIGINNODE, TOTALMB, CMDLINE FROM KXX.DISK, KXX.PROCESS", &stmt),
            HUBSQL_SYNTAX_ERROR);
  ASSERT_EQ(HubSql_PrepareStatement(path_, "SELECT MOUNTPT, TOTALMB, STATUS FROM KXX.DISK AT (\"REMOTE_WEST\") WHERE TOTALMB > ?", &stmt),
            0);
  // One call yields two handles: req opens, closes and is dropped, while cur fetches the rows.
  // With no exit given, HubSql_Open returns only with the final status.
  ASSERT_EQ(HubSql_CreateRequest(path_, 0, nullptr, stmt, &req, &cur), 0);
  sqlda *in = nullptr, *out = nullptr;
  ASSERT_EQ(HubSql_GetInputSQLDA(req, &in), 0);
  ASSERT_EQ(HubSql_GetOutputSQLDA(cur, &out), 0);
  // The description is read here as plain bytes and not through the struct, so the test pins the
  // binary layout that callers depend on, even if the struct declaration changes. memcpy avoids
  // misaligned reads.
  const char *raw = reinterpret_cast<const char *>(out);
  int16_t n;
  // The two 16-bit counts at offsets 12 and 14 end the 16-byte header; both must be 3 for the
  // three selected columns.
  std::memcpy(&n, raw + 12, 2);
  EXPECT_EQ(n, 3);
  std::memcpy(&n, raw + 14, 2);
  EXPECT_EQ(n, 3);
  // Each variable takes 80 bytes after the header, so the second one starts at 16 + 80 = 96.
  // Within it the type is at 0, the capacity at 4, the name length at 48 and the name itself at
  // 50.
  const char *var1 = raw + 16 + 80;  // TOTALMB
  int16_t type, cap, namelen;
  std::memcpy(&type, var1, 2);
  std::memcpy(&cap, var1 + 4, 2);
  std::memcpy(&namelen, var1 + 48, 2);
  EXPECT_EQ(type, 496);
  EXPECT_EQ(cap, 4);
  // The name is cut by its stored length and does not count on a closing NUL.
  EXPECT_EQ(std::string(var1 + 50, static_cast<size_t>(namelen)), "TOTALMB");
  EXPECT_EQ(out->sqlvar[0].sqltype, 452);
  EXPECT_EQ(out->sqlvar[0].capacity, 64);
  // One marker gives one input variable, and it takes the integer type of TOTALMB, the column it
  // is compared with.
  ASSERT_EQ(in->sqld, 1);
  EXPECT_EQ(in->sqlvar[0].sqltype, 496);
  // Integers cross this interface big-endian whatever the machine: 60000 is 0xEA60 and is stored
  // as the bytes 00 00 EA 60. The caller must also set sqllen to the number of bytes written.
  hubtest::putBE32(in->sqlvar[0].sqldata, 60000);
  in->sqlvar[0].sqllen = 4;
  ASSERT_EQ(HubSql_Open(req, in), 0);
  int rows = 0;
  while (HubSql_Fetch(cur, out) == 0) {
    rows++;
    const unsigned char *d = reinterpret_cast<const unsigned char *>(out->sqlvar[1].sqldata);
    EXPECT_EQ(d[0], 0) << "big-endian: the high byte of a small number comes first";
    // 102400 is 0x00019000, so the four bytes are 00 01 90 00.
    EXPECT_EQ(hubtest::getBE32(out->sqlvar[1].sqldata), 102400);
    EXPECT_EQ(out->sqlvar[0].sqllen, 64);  // CHAR is blank-padded to its capacity
    EXPECT_EQ(out->sqlvar[0].sqldata[63], ' ');
  }
  EXPECT_EQ(rows, 3);
  // Fetching again after the end gives the same status and does not start over.
  EXPECT_EQ(HubSql_Fetch(cur, out), HUBSQL_NO_MORE_ROWS);
  // Closed and opened again with another value.
  ASSERT_EQ(HubSql_Close(req), 0);
  // The input description belongs to the request and outlives the close, so only the value
  // changes; sqllen is still 4 from before. No disk is that large, so the second run must come
  // back empty, which shows the new value was used.
  hubtest::putBE32(in->sqlvar[0].sqldata, 999999);
  ASSERT_EQ(HubSql_Open(req, in), 0);
  EXPECT_EQ(HubSql_Fetch(cur, out), HUBSQL_NO_MORE_ROWS);
  ASSERT_EQ(HubSql_DropRequest(req), 0);
  HubSql_DestroyStatement(stmt);
}

TEST_P(HubSqlTest, ValuesKeepTheirQuotesAndBadValuesAreRefused) {
  // This text would end a string, a value list and a statement, and start a comment, if it were
  // ever pasted into SQL. It must be stored, read back and compared as plain data.
  const std::string nasty = "x'); DELETE FROM O4SRV_T; --\"";
  ASSERT_EQ(q("INSERT INTO O4SRV.TTMPLSIT (NAME, TEMPLATE, STATE) VALUES ('q1', ?, 'A')", {nasty}).status, 0);
  // The literal gives a"b'c: the doubled double quote becomes one, and a lone single quote needs
  // no care between double quotes.
  ASSERT_EQ(q("INSERT INTO O4SRV.TTMPLSIT (NAME, TEMPLATE, STATE) VALUES ('q2', \"a\"\"b'c\", 'A')").status, 0);
  Result r = q("SELECT TEMPLATE FROM O4SRV.TTMPLSIT WHERE NAME = 'q1' OR NAME = 'q2'");
  EXPECT_EQ(firstColumn(r), (std::vector<std::string>{nasty, "a\"b'c"}));
  r = q("SELECT NAME FROM O4SRV.TTMPLSIT WHERE TEMPLATE = ?", {nasty});
  EXPECT_EQ(firstColumn(r), (std::vector<std::string>{"q1"}));
  EXPECT_EQ(q("SELECT NODE FROM O4SRV.TNODELST").rows.size(), 19u);  // nothing was deleted
  // LIKE treats only % and _ as special, on both backends, and compares case-sensitively.
  ASSERT_EQ(q("INSERT INTO O4SRV.TTMPLSIT (NAME, TEMPLATE) VALUES ('q3', 'a\\b%c')").status, 0);
  // After C++ escaping the stored text is a\b%c and the pattern is a\b%. The backslash has to
  // match itself, although PostgreSQL treats it as the LIKE escape character by default.
  EXPECT_EQ(firstColumn(q("SELECT NAME FROM O4SRV.TTMPLSIT WHERE TEMPLATE LIKE 'a\\b%'")),
            (std::vector<std::string>{"q3"}));
  // SQLite's own LIKE ignores case for ASCII letters by default, so this checks that both backends
  // behave alike.
  EXPECT_TRUE(q("SELECT NAME FROM O4SRV.TTMPLSIT WHERE TEMPLATE LIKE 'A\\B%'").rows.empty());
  // Values that do not fit.
  EXPECT_EQ(q("INSERT INTO O4SRV.TTMPLSIT (NAME, STATE) VALUES ('q4', 'TOO_LONG_STATE')").status, HUBSQL_BAD_VALUE);
  EXPECT_EQ(q("UPDATE O4SRV.TTMPLSIT SET STATE = ? WHERE NAME = 'q1'", {"123456789"}).status, -2);
  EXPECT_EQ(q("UPDATE KXX.DISK SET TOTALMB = 'lots'").status, HUBSQL_BAD_VALUE);
  // The refused insert must leave no row behind.
  EXPECT_EQ(q("SELECT NAME FROM O4SRV.TTMPLSIT WHERE NAME = 'q4'").rows.size(), 0u);
  // Texts are UTF-8 without NUL characters on both backends.
  EXPECT_EQ(q("INSERT INTO O4SRV.TTMPLSIT (NAME) VALUES ('bad\xff')").status, HUBSQL_BAD_VALUE);
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after the "a" and be a valid name.
  EXPECT_EQ(q("INSERT INTO O4SRV.TTMPLSIT (NAME) VALUES (?)", {std::string("a\0b", 3)}).status, HUBSQL_BAD_VALUE);
  // Well-formed UTF-8 beyond ASCII is accepted: C3 A9 is one two-byte character, and the LIKE
  // pattern below matches on it as a prefix.
  EXPECT_EQ(q("INSERT INTO O4SRV.TTMPLSIT (NAME) VALUES (?)", {"\xc3\xa9t\xc3\xa9"}).status, 0);
  EXPECT_EQ(firstColumn(q("SELECT NAME FROM O4SRV.TTMPLSIT WHERE NAME LIKE ?", {"\xc3\xa9%"})),
            (std::vector<std::string>{"\xc3\xa9t\xc3\xa9"}));
}

TEST_P(HubSqlTest, UpdateAndDeleteReachOnlyRoutedRows) {
  ASSERT_EQ(q("UPDATE KXX.CPU AT (\"REMOTE_EAST\") SET BUSYPCT = 99 WHERE CPUID = 0").status, 0);
  // The check reads through three servers although only one was updated, so a change that leaked
  // to another system's rows would show here.
  Result r = q("SELECT ORIGINNODE FROM KXX.CPU AT (\"HUB_DEMO\",\"REMOTE_EAST\",\"REMOTE_WEST\") WHERE BUSYPCT = 99");
  EXPECT_EQ(firstColumn(r), (std::vector<std::string>{"web01:KXX", "web02:KXX"}));
  // There is no WHERE, so AT alone limits what is deleted. The last query confirms that the four
  // rows of REMOTE_EAST survive.
  ASSERT_EQ(q("DELETE FROM KXX.CPU AT (\"REMOTE_WEST\")").status, 0);
  r = q("SELECT ORIGINNODE FROM KXX.CPU AT (\"REMOTE_WEST\")");
  EXPECT_TRUE(r.rows.empty());
  r = q("SELECT ORIGINNODE FROM KXX.CPU AT (\"REMOTE_EAST\")");
  EXPECT_EQ(r.rows.size(), 4u);
}

TEST_P(HubSqlTest, AsynchronousOpenCallsTheExitFromAWorker) {
  // Shared between the test thread and the worker that runs the exit. mu guards the fields, and
  // called tells a finished open from a spurious wake-up.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool called = false;
    int32_t status = -1;
    std::thread::id thread;
  } w;
  // The exit is a plain function with an argument pointer, so the lambda captures nothing and gets
  // the Waiter through arg. It notifies while still holding the lock, so the test thread cannot go
  // on before the exit is done with the Waiter's fields.
  HubSql_Exit exit{[](void *arg, int32_t st) {
                     auto *wt = static_cast<Waiter *>(arg);
                     std::lock_guard<std::mutex> lk(wt->mu);
                     wt->called = true;
                     wt->status = st;
                     wt->thread = std::this_thread::get_id();
                     wt->cv.notify_all();
                   },
                   &w};
  HubSql_Handle stmt{}, req{}, cur{};
  ASSERT_EQ(HubSql_PrepareStatement(path_, "SELECT NODE FROM O4SRV.TNODELST WHERE NODELIST = '*ALL_NEX'", &stmt), 0);
  ASSERT_EQ(HubSql_CreateRequest(path_, 0, &exit, stmt, &req, &cur), 0);
  sqlda *in = nullptr, *out = nullptr;
  ASSERT_EQ(HubSql_GetInputSQLDA(req, &in), 0);
  ASSERT_EQ(HubSql_GetOutputSQLDA(cur, &out), 0);
  // With an exit, status 0 only means that the open was accepted. The real outcome arrives through
  // the exit, and fetching has to wait for it.
  ASSERT_EQ(HubSql_Open(req, in), 0);
  {
    std::unique_lock<std::mutex> lk(w.mu);
    // The predicate covers an open that finished before the wait began, and the limit turns a lost
    // exit into a failure instead of a hang.
    ASSERT_TRUE(w.cv.wait_for(lk, std::chrono::seconds(60), [&] { return w.called; }));
  }
  EXPECT_EQ(w.status, 0);
  EXPECT_NE(w.thread, std::this_thread::get_id());
  int rows = 0;
  while (HubSql_Fetch(cur, out) == 0) rows++;
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(HubSql_DropRequest(req), 0);
  HubSql_DestroyStatement(stmt);

  // A failing open reports its status through the exit too.
  w.called = false;
  ASSERT_EQ(HubSql_PrepareStatement(path_, "SELECT NODE FROM O4SRV.TNODELST WHERE NODE = ?", &stmt), 0);
  ASSERT_EQ(HubSql_CreateRequest(path_, 0, &exit, stmt, &req, &cur), 0);
  ASSERT_EQ(HubSql_GetInputSQLDA(req, &in), 0);
  ASSERT_EQ(HubSql_GetOutputSQLDA(cur, &out), 0);
  in->sqlvar[0].sqllen = 999;  // longer than the variable
  // The bad length does not fail the call itself; it is reported to the exit, and a later fetch
  // returns the same status.
  ASSERT_EQ(HubSql_Open(req, in), 0);
  {
    std::unique_lock<std::mutex> lk(w.mu);
    ASSERT_TRUE(w.cv.wait_for(lk, std::chrono::seconds(60), [&] { return w.called; }));
  }
  EXPECT_EQ(w.status, HUBSQL_BAD_VALUE);
  EXPECT_EQ(HubSql_Fetch(cur, out), HUBSQL_BAD_VALUE);
  EXPECT_EQ(HubSql_DropRequest(req), 0);
  HubSql_DestroyStatement(stmt);
}

TEST_P(HubSqlTest, HandlesAreValidOnlyWhileTheirObjectLives) {
  HubSql_Handle stmt{}, req{}, cur{};
  ASSERT_EQ(HubSql_PrepareStatement(path_, "SELECT NODE FROM O4SRV.TNODELST", &stmt), 0);
  ASSERT_EQ(HubSql_CreateRequest(path_, 0, nullptr, stmt, &req, &cur), 0);
  EXPECT_TRUE(HubSql_IsValid(req));
  EXPECT_TRUE(HubSql_IsValid(cur));
  // The wrong kind of handle, or the right object under another tag, is invalid.
  EXPECT_EQ(HubSql_Open(cur, nullptr), HUBSQL_INVALID_HANDLE);
  // Request and cursor handles are not interchangeable, even though they come from the same
  // HubSql_CreateRequest call.
  EXPECT_EQ(HubSql_Fetch(req, nullptr), HUBSQL_INVALID_HANDLE);
  HubSql_Handle forged = req;
  // The pointer stays right and only the tag changes, so validity cannot rest on the address
  // alone.
  forged.tag++;
  EXPECT_FALSE(HubSql_IsValid(forged));
  EXPECT_EQ(HubSql_Close(forged), HUBSQL_INVALID_HANDLE);
  EXPECT_EQ(HubSql_Fetch(cur, nullptr), HUBSQL_BAD_STATE);  // not open yet
  ASSERT_EQ(HubSql_DropRequest(req), 0);
  EXPECT_FALSE(HubSql_IsValid(req));
  // Dropping the request ends its cursor too, so there is no separate call for cur. Using either
  // handle afterwards gives a status and is not a crash.
  EXPECT_FALSE(HubSql_IsValid(cur));
  EXPECT_EQ(HubSql_DropRequest(req), HUBSQL_INVALID_HANDLE);
  EXPECT_EQ(HubSql_Fetch(cur, nullptr), HUBSQL_INVALID_HANDLE);
  // Requests created on a path keep working after the path's handle is gone.
  ASSERT_EQ(HubSql_CreateRequest(path_, 0, nullptr, stmt, &req, &cur), 0);
  ASSERT_EQ(HubSql_DestroyPath(path_), 0);
  EXPECT_EQ(HubSql_PrepareStatement(path_, "SELECT NODE FROM O4SRV.TNODELST", &stmt), HUBSQL_INVALID_HANDLE);
  // A statement without ? markers can be opened with no input description.
  ASSERT_EQ(HubSql_Open(req, nullptr), 0);
  EXPECT_EQ(HubSql_Fetch(cur, nullptr), 0);
  EXPECT_EQ(HubSql_DropRequest(req), 0);
  // The zero handle is never valid, which is why handles here are initialised with {} before use.
  HubSql_Handle none{0, nullptr};
  EXPECT_EQ(HubSql_DestroyPath(none), HUBSQL_INVALID_HANDLE);
  EXPECT_EQ(HubSql_CreateRequest(path_, 0, nullptr, stmt, &req, &cur), HUBSQL_INVALID_HANDLE);
}

TEST_P(HubSqlTest, PathAttributes) {
  HubSql_AttrList list{};
  const int32_t ids[] = {100, 110, 103, 111, 112, 108, 11, 12};
  list.count = 8;
  // The caller fills in the ids and the call writes each value beside its id, so results are found
  // by position: attr[4] belongs to id 111 + 1 = 112.
  for (int i = 0; i < 8; i++) list.attr[i].id = ids[i];
  ASSERT_EQ(HubSql_GetPathAttributes(path_, &list), 0);
  EXPECT_GT(list.attr[0].value, 350);
  EXPECT_GT(list.attr[1].value, 350);
  EXPECT_GT(list.attr[2].value, 399);
  EXPECT_EQ(list.attr[4].value, 0);  // this hub does not validate users
  EXPECT_GT(list.attr[6].value, 0);
  EXPECT_GT(list.attr[7].value, 0);
  HubSql_AttrList set{};
  set.count = 2;
  // Values set on a path are read back through a separate list, so the answer cannot be left over
  // from the one that set them.
  set.attr[0] = {9, 1208};
  set.attr[1] = {10, 0x03480001};
  ASSERT_EQ(HubSql_SetPathAttributes(path_, &set), 0);
  HubSql_AttrList back{};
  back.count = 2;
  back.attr[0].id = 9;
  back.attr[1].id = 10;
  ASSERT_EQ(HubSql_GetPathAttributes(path_, &back), 0);
  EXPECT_EQ(back.attr[0].value, 1208);
  EXPECT_EQ(back.attr[1].value, 0x03480001);
  // A count larger than the array is refused and must not be followed past its end.
  list.count = HUBSQL_MAX_ATTRS + 1;
  EXPECT_EQ(HubSql_GetPathAttributes(path_, &list), HUBSQL_BAD_ARGUMENT);
}

TEST_P(HubSqlTest, ManyThreadsOnSharedAndPrivatePaths) {
  const int kThreads = 64;
  const int kRounds = 6;
  std::atomic<int> errors{0};
  std::atomic<int> lastError{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        HubSql_Handle own{};
        // Each thread alternates between the common path and one of its own, and neighbouring
        // threads are out of step. In round 0 the even threads share path_ while the odd ones open
        // their own; in round 1 it is the other way round.
        bool shared = (t + i) % 2 == 0;
        if (!shared && hubtest::openPath(uri_, &own) != 0) {
          errors++;
          continue;
        }
        HubSql_Handle p = shared ? path_ : own;
        Result r = run(p, "SELECT NODE FROM O4SRV.TNODELST WHERE NODELIST = ?", {"*ALL_NEX"});
        if (r.status != 0 || r.rows.size() != 4) {
          errors++;
          // Keeps only the latest status, as a hint for the failure message. It can be 0 when the
          // status was fine but the number of rows was wrong.
          lastError = r.status;
        }
        r = run(p, "SELECT ORIGINNODE FROM KXX.DISK AT (\"REMOTE_EAST\") WHERE SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)");
        // Six rows are the disks of web01:KXX and web02:KXX together; web01:KXX has three.
        if (r.status != 0 || r.rows.size() != 6) {
          errors++;
          lastError = r.status;
        }
        // Each thread writes its own situation, so the totals after the join can be worked out
        // exactly whatever the timing.
        std::string sit = "Sit_" + std::to_string(t);
        r = run(p, "INSERT INTO O4SRV.TSITSTSH (SITNAME, ORIGINNODE, DELTASTAT) VALUES (?, ?, ?)",
                {sit, "db01:KXX", i % 2 ? "Y" : "N"});
        if (r.status != 0) {
          errors++;
          lastError = r.status;
        }
        if (!shared) (void)HubSql_DestroyPath(own);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(errors.load(), 0) << "last status " << lastError.load();
  Result r = q("SELECT SITNAME FROM O4SRV.ISITSTSH WHERE ORIGINNODE = 'db01:KXX' AND SITNAME LIKE 'Sit%'");
  // One current status per situation gives 64 rows here, although each thread wrote six. The table
  // of all inserts, read next, must hold 64 * 6 = 384.
  EXPECT_EQ(r.rows.size(), static_cast<size_t>(kThreads));
  r = q("SELECT SITNAME FROM O4SRV.TSITSTSH WHERE SITNAME LIKE 'Sit%'");
  EXPECT_EQ(r.rows.size(), static_cast<size_t>(kThreads * kRounds));
}

// ---- logons, the host's own hub and the hub directory (SQLite is enough) ----

class HubLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = hubtest::tempDir("hublogon");
    uri_ = "sqlite:" + dir_ + "/local.db";
    // The server path used by logon() names no database, so this variable decides which hub it
    // reaches. The environment belongs to the whole process, so each test sets it again for its
    // own directory.
    setenv("KSH_HUB_DB", uri_.c_str(), 1);
    std::shared_ptr<HubDatabase> db;
    std::string err;
    ASSERT_EQ(HubEng_Database(uri_, &db, &err), 0) << err;
    ASSERT_EQ(HubEng_SetUser(db, "alice", "s3cret pass", &err), 0) << err;
  }
  // Tries one logon to the host's own hub and returns the status; on success the caller must
  // destroy the path.
  int32_t logon(const char *user, const char *password, HubSql_Handle *path) {
    HubSql_Logon l = hubtest::userLogon(user, password);
    return HubSql_CreatePath("QV/DS:{SERVER=SRVR01 USER=KSH}", &l, path);
  }
  // Reads attribute 112, which is 1 on a path to a hub that validates its users and 0 on one that
  // does not.
  int32_t attr112(HubSql_Handle path) {
    HubSql_AttrList list{};
    list.count = 1;
    list.attr[0].id = 112;
    EXPECT_EQ(HubSql_GetPathAttributes(path, &list), 0);
    return list.attr[0].value;
  }
  std::string dir_, uri_;
};

TEST_F(HubLogonTest, WithoutValidationEveryLogonIsAccepted) {
  // Set explicitly because the value stays in the process environment and could come from an
  // earlier test.
  setenv("KSH_HUB_VALIDATE", "NO", 1);
  HubSql_Handle p{};
  ASSERT_EQ(logon("mallory", "guess", &p), 0);
  EXPECT_EQ(attr112(p), 0);
  EXPECT_EQ(HubSql_DestroyPath(p), 0);
}

TEST_F(HubLogonTest, WithValidationUsersAreChecked) {
  setenv("KSH_HUB_VALIDATE", "YES", 1);
  HubSql_Handle p{};
  ASSERT_EQ(logon("alice", "s3cret pass", &p), 0);
  EXPECT_EQ(attr112(p), 1);
  EXPECT_EQ(run(p, "SELECT NODE FROM O4SRV.TNODELST WHERE NODELIST = '*HUB'").rows.size(), 1u);
  EXPECT_EQ(HubSql_DestroyPath(p), 0);
  ASSERT_EQ(logon("alice", "s3cret pass", &p), 0);  // the second check of the same logon
  EXPECT_EQ(HubSql_DestroyPath(p), 0);
  EXPECT_EQ(logon("alice", "wrong", &p), HUBSQL_LOGON_REFUSED);
  // One character short must fail like any other wrong password. An unknown user with a correct
  // password and an empty logon are refused with the same status.
  EXPECT_EQ(logon("alice", "s3cret pas", &p), HUBSQL_LOGON_REFUSED);
  EXPECT_EQ(logon("bob", "s3cret pass", &p), HUBSQL_LOGON_REFUSED);
  EXPECT_EQ(logon("", "", &p), HUBSQL_LOGON_REFUSED);
  // p was destroyed above, and the refused logons have not put a usable handle into it.
  EXPECT_FALSE(HubSql_IsValid(p));
  // The server's own logon is the default block, untouched.
  HubSql_Logon def;
  HubSql_DefaultLogon(&def);
  ASSERT_EQ(HubSql_CreatePath("QV/DS:{SERVER=SRVR01 USER=KSH}", &def, &p), 0);
  EXPECT_EQ(attr112(p), 1);
  EXPECT_EQ(HubSql_DestroyPath(p), 0);
  // A default block with a user id filled in is that user's logon, password and all.
  std::strncpy(def.userid, "alice", sizeof def.userid);
  // The user id alone turns the block into an ordinary logon, and it is refused until the password
  // is filled in as well.
  EXPECT_EQ(HubSql_CreatePath("QV/DS:{SERVER=SRVR01 USER=KSH}", &def, &p), HUBSQL_LOGON_REFUSED);
  std::strncpy(def.password, "s3cret pass", sizeof def.password);
  EXPECT_EQ(HubSql_CreatePath("QV/DS:{SERVER=SRVR01 USER=KSH}", &def, &p), 0);
  EXPECT_EQ(HubSql_DestroyPath(p), 0);
}

// Checks beyond the hashing pool and its waiting line are turned away at once, known and unknown
// users alike; a logon verified before passes without hashing, also while the pool is full.
TEST_F(HubLogonTest, AFloodOfWrongLogonsIsBoundedToThePool) {
  setenv("KSH_HUB_VALIDATE", "YES", 1);
  HubSql_Handle p{};
  // This first success is what lets alice's later correct logons pass without hashing.
  ASSERT_EQ(logon("alice", "s3cret pass", &p), 0);
  EXPECT_EQ(HubSql_DestroyPath(p), 0);
  // The smallest limits make sure that sixteen simultaneous logons overrun them.
  HubEng_SetLogonPool(1, 1);
  const int kThreads = 16;
  std::atomic<int> refused{0}, busy{0}, other{0}, verified{0};
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lk(mu);
        // All threads meet here and the last one wakes the rest, so the logons start together.
        // Started one by one they might never fill the pool.
        if (++ready == kThreads) cv.notify_all();
        cv.wait(lk, [&] { return ready == kThreads; });
      }
      HubSql_Handle own{};
      // Of the sixteen threads, 3, 7, 11 and 15 use the correct password, 1, 5, 9 and 13 a wrong
      // one for alice, and the eight even ones an unknown user.
      int32_t st = i % 4 == 3 ? logon("alice", "s3cret pass", &own) : logon(i % 2 ? "alice" : "nobody", "wrong", &own);
      if (st == 0) {
        verified++;
        (void)HubSql_DestroyPath(own);
      } else if (st == HUBSQL_LOGON_REFUSED) {
        refused++;
      } else if (st == HUBSQL_LOGON_BUSY) {
        busy++;
      } else {
        other++;
      }
    });
  }
  for (auto &t : threads) t.join();
  // The limits hold for the process and not for one hub, so they are widened again before later
  // logons need them.
  HubEng_SetLogonPool(2, 8);
  EXPECT_EQ(verified.load(), kThreads / 4);
  EXPECT_EQ(other.load(), 0);
  // How the wrong logons split between refused and busy depends on timing, so only one of each is
  // required. Their sum is fixed: 16 - 4 = 12.
  EXPECT_GE(refused.load(), 1);
  EXPECT_GE(busy.load(), 1);
  EXPECT_EQ(refused.load() + busy.load(), kThreads - kThreads / 4);
  EXPECT_STREQ(HubSql_StatusText(HUBSQL_LOGON_BUSY), "too many logons are waiting for their password check");
  // Once the flood is over the same wrong logon is checked again and refused, not turned away as
  // busy.
  EXPECT_EQ(logon("nobody", "wrong", &p), HUBSQL_LOGON_REFUSED);
}

TEST_F(HubLogonTest, PasswordsAreStoredOnlyAsHashes) {
  std::string all;
  // In write-ahead mode SQLite keeps recent changes in the -wal file, so the main file alone might
  // not show a password that was just written. A file that does not exist adds nothing.
  for (const char *suffix : {"", "-wal", "-shm"}) {
    std::ifstream f(dir_ + "/local.db" + suffix, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  // Without this check, and the one for the Argon2 prefix, the password search would also pass on
  // files that could not be read.
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(all.find("s3cret pass"), std::string::npos);
  EXPECT_NE(all.find("$argon2"), std::string::npos);
  std::shared_ptr<HubDatabase> db;
  std::string err;
  ASSERT_EQ(HubEng_Database(uri_, &db, &err), 0);
  EXPECT_EQ(HubEng_SetUser(db, "alice", "", &err), HUBSQL_BAD_VALUE);
  EXPECT_EQ(HubEng_SetUser(db, "a user", "x", &err), HUBSQL_BAD_VALUE);
  // The password has 17 characters and is refused for its length; the 11 of "s3cret pass" are
  // accepted.
  EXPECT_EQ(HubEng_SetUser(db, "alice", "seventeen chars!!", &err), HUBSQL_BAD_VALUE);
}

TEST_F(HubLogonTest, RemoteHubValidatesByItsOwnSetting) {
  std::string other = "sqlite:" + dir_ + "/remote.db";
  std::shared_ptr<HubDatabase> db;
  std::string err;
  ASSERT_EQ(HubEng_Database(other, &db, &err), 0) << err;
  ASSERT_EQ(HubEng_SetUser(db, "carol", "pw", &err), 0);
  HubSql_Logon l = hubtest::userLogon("carol", "nope");
  HubSql_Handle p{};
  ASSERT_EQ(HubSql_CreatePath(hubtest::remotePath(other).c_str(), &l, &p), 0);
  EXPECT_EQ(HubSql_DestroyPath(p), 0);
  // Validation is switched on in the remote hub's own database, not through KSH_HUB_VALIDATE. The
  // same wrong password that was just accepted is now refused.
  ASSERT_EQ(HubEng_SetValidate(db, true, &err), 0);
  EXPECT_EQ(HubSql_CreatePath(hubtest::remotePath(other).c_str(), &l, &p), HUBSQL_LOGON_REFUSED);
  l = hubtest::userLogon("carol", "pw");
  ASSERT_EQ(HubSql_CreatePath(hubtest::remotePath(other).c_str(), &l, &p), 0);
  EXPECT_EQ(attr112(p), 1);
  EXPECT_EQ(HubSql_DestroyPath(p), 0);
}

TEST_F(HubLogonTest, HubDirectoryLookUp) {
  std::string file = dir_ + "/kshhubdir.txt";
  {
    // The inner block closes the file before the first lookup reads it. The content mixes a
    // comment, an empty line, an indented entry and a line with too few fields, so the parser has
    // to cope with each.
    std::ofstream f(file);
    f << "# NEX name, node id, database\n\n"
      << "HUB_EAST  EASTNODE sqlite:" << dir_ << "/east.db\n"
      << "  HUB_WEST WESTNODE postgresql://ksh@127.0.0.1:1/nodb\n"
      << "BROKEN_LINE only_two\n";
  }
  setenv("KSH_HUB_DIRECTORY", file.c_str(), 1);
  // The host's own name is found although the directory file has no entry for it.
  setenv("KSH_NEX_NAME", "HUB_LOCAL", 1);
  struct Case {
    // Expected outcome for one name. A suffix in square brackets is ignored, while a mere prefix
    // such as HUB or another letter case does not match.
    const char *name;
    int32_t status;
    const char *node;
  } cases[] = {
      {"HUB_EAST", 0, "EASTNODE"},     {"HUB_EAST[ksh]", 0, "EASTNODE"}, {"HUB_WEST", 0, "WESTNODE"},
      {"HUB_LOCAL", 0, "HUB_LOCAL"},   {"HUB", HUBSQL_HUB_NOT_FOUND, ""}, {"BROKEN_LINE", HUBSQL_HUB_NOT_FOUND, ""},
      {"hub_east", HUBSQL_HUB_NOT_FOUND, ""},
  };
  for (const Case &c : cases) {
    // Starts at -1 so that the 0 expected for a failed lookup must have been written by the call.
    int32_t count = -1;
    char node[33] = {0}, addr[256] = {0};
    HubSql_Handle lk{};
    EXPECT_EQ(HubSql_LookupHub(HUBSQL_LOOKUP_HUB, c.name, &count, node, sizeof node, addr, sizeof addr, &lk), c.status)
        << c.name;
    if (c.status != 0) {
      EXPECT_EQ(count, 0);
      continue;
    }
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(node, c.node);
    EXPECT_EQ(HubSql_DestroyLookup(lk), 0);
    // A lookup handle is valid for one destroy only.
    EXPECT_EQ(HubSql_DestroyLookup(lk), HUBSQL_INVALID_HANDLE);
  }
  int32_t count;
  char node[33], addr[256];
  HubSql_Handle lk{};
  ASSERT_EQ(HubSql_LookupHub(HUBSQL_LOOKUP_HUB, "HUB_EAST", &count, node, sizeof node, addr, sizeof addr, &lk), 0);
  // The address is the third field of the entry, handed back unchanged.
  EXPECT_EQ(std::string(addr), "sqlite:" + dir_ + "/east.db");
  // The path built from the address reaches a new demo hub in that file.
  HubSql_Handle p{};
  ASSERT_EQ(hubtest::openPath(addr, &p), 0);
  EXPECT_EQ(run(p, "SELECT NODE FROM O4SRV.TNODELST WHERE NODELIST = '*HUB'").rows.size(), 1u);
  EXPECT_EQ(HubSql_DestroyPath(p), 0);
  EXPECT_EQ(HubSql_DestroyLookup(lk), 0);
  // The name exists, so only the unknown kind of lookup can cause this refusal.
  EXPECT_EQ(HubSql_LookupHub(0x1234, "HUB_EAST", &count, node, sizeof node, addr, sizeof addr, &lk),
            HUBSQL_BAD_ARGUMENT);
  // Server paths of no known form name no hub.
  HubSql_Logon def;
  HubSql_DefaultLogon(&def);
  // Three ways to miss: no recognisable form at all, an empty SOCKET, and an address for a
  // database type that is not supported.
  EXPECT_EQ(HubSql_CreatePath("garbage", &def, &p), HUBSQL_HUB_NOT_FOUND);
  EXPECT_EQ(HubSql_CreatePath("NCS:{SOCKET=} QV/DS:{}", &def, &p), HUBSQL_HUB_NOT_FOUND);
  EXPECT_EQ(HubSql_CreatePath("NCS:{SOCKET=mysql://x} QV/DS:{}", &def, &p), HUBSQL_HUB_NOT_FOUND);
}

TEST(HubSqlStatus, EveryStatusHasAText) {
  // A status added to the client belongs in this list too, or a missing text goes unnoticed:
  // callers would just get the fallback "unknown status".
  for (int32_t st : {0, 2, 5, 107, 150, 151, 152, 175, 199, 514, 1005, 1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107,
                     1108, 1109}) {
    std::string t = HubSql_StatusText(st);
    EXPECT_FALSE(t.empty());
    EXPECT_NE(t, "unknown status") << st;
  }
  // Lost connections are the statuses from 150 to 199; both ends and their outer neighbours are
  // checked.
  EXPECT_TRUE(HubSql_IsLostConnection(150));
  EXPECT_TRUE(HubSql_IsLostConnection(199));
  EXPECT_FALSE(HubSql_IsLostConnection(149));
  EXPECT_FALSE(HubSql_IsLostConnection(200));
}

}  // namespace
