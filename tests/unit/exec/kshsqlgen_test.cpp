/*
 * Tests how a request record becomes SQL text: select, insert, update and delete, with columns,
 * filters, parmas, history and routing. Most cases fill the fixture's record, run InitReq() and
 * compare the whole statement, or expect an error code, an error in the writer and no statement.
 * Routes come from scripted nodes and are resolved in InitReq(), so a later buildSQL() works
 * without them. The tests that need a table to enter the catalog also pass the statement to a fake
 * hub, because a table unknown to the catalog is kept only after the hub has accepted the request.
 * Environment variables limit how many such tables may exist.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/kshrc.h"
#include "server/exec/kshsqlgen.h"
#include "unit/exec/reqfixture.h"
#include "unit/support/fake_hubsql.h"

namespace {

// The columns of KXX.DISK in catalog order, which a select lists when the record names none.
const char kDiskCols[] = "ORIGINNODE,MOUNTPT,FREEMB,FREEPCT,STATUS";

// One row of the statement table: setup fills a cleared record and the scripted nodes, then action
// picks the kind of statement. The text is compared only when success is expected.
struct GenCase {
  const char *name;
  std::function<void(WSQL_Request_t &, ScriptedNodes &)> setup;
  const char *action;
  int rc;
  std::string sql;  // checked when rc is 0
};

// A failed ASSERT leaves only this helper: the failure is recorded, but the calling setup goes on.
void filter(WSQL_Request_t &r, const char *col, const char *op, const char *val, bool attr = false) {
  ASSERT_EQ(WSQL_RecAddFilter(&r, col, op, val, attr), KSH_OK);
}

}  // namespace

class SqlGen : public RequestTest {
 protected:
  // The fake hub SQL client for a test that passes statements to the hub; the hub, which keeps
  // its shared path, goes first.
  struct FakeHub {
    explicit FakeHub(std::unique_ptr<WSQL_Hub> *h) : hub(h) {}
    // A destructor's body runs before the members are destroyed, so the hub is gone before sql is.
    ~FakeHub() { hub->reset(); }
    std::unique_ptr<WSQL_Hub> *hub;
    FakeHubSql sql;
  };
  // Generates the statement and passes it to the hub (the fake hub SQL client must be
  // installed); returns the result code of the first step that failed.
  int generateAndStart(const char *action, std::string *sql) {
    rec.requestType |= QV_T_SOAPMETHOD;  // a logon of its own, ended with the request
    WSQL_Request req(hub.get(), &writer);
    int rc = req.InitReq(&rec, action);
    *sql = req.getSQLText();
    // Start() runs only for a statement that was generated, but Done() follows in either case, and
    // the text is copied out even after a failure.
    if (rc == 0) rc = req.Start();
    req.Done(0);
    return rc;
  }
};

TEST_F(SqlGen, StatementsForRecords) {
  // Expected texts are compared blank for blank: a plain select ends with one blank, and an AT
  // clause is followed by two.
  const std::string S = std::string("SELECT ") + kDiskCols;
  const GenCase cases[] = {
      {"local query", [](WSQL_Request_t &r, ScriptedNodes &) { r.table = "KXX.DISK"; }, "start", 0,
       S + " FROM KXX.DISK "},
      {"routed query", [](WSQL_Request_t &r, ScriptedNodes &) { r.table = "KXX.DISK"; r.thrunode = "REMOTE_EAST"; },
       "start", 0, S + " FROM KXX.DISK AT (\"REMOTE_EAST\")  "},
      {"thrunode of the hub itself is local",
       [](WSQL_Request_t &r, ScriptedNodes &) { r.table = "KXX.DISK"; r.thrunode = "HUBNODE"; }, "start", 0,
       S + " FROM KXX.DISK "},
      {"local history with a filter",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         // History adds WRITETIME before the catalog columns and HISTORY() after the table or its
         // AT clause.
         r.history = 1;
         filter(r, "FREEMB", "GT", "5");
       },
       "start", 0, std::string("SELECT WRITETIME,") + kDiskCols + " FROM KXX.DISK HISTORY() WHERE  FREEMB > 5"},
      {"routed history with a filter",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         r.history = 1;
         r.thrunode = "REMOTE_EAST";
         filter(r, "FREEMB", "GT", "5");
       },
       "start", 0,
       std::string("SELECT WRITETIME,") + kDiskCols + " FROM KXX.DISK AT (\"REMOTE_EAST\") HISTORY() WHERE  FREEMB > 5"},
      {"parma then filter",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         // The third argument of SYSTEM.PARMA is the length of the value: "web01:KXX" has 9
         // characters. Parmas are written before filters.
         ASSERT_EQ(WSQL_RecAddParma(&r, "NODELIST", "web01:KXX"), KSH_OK);
         filter(r, "MOUNTPT", "EQ", "/var");
       },
       "start", 0,
       S + " FROM KXX.DISK WHERE  SYSTEM.PARMA(\"NODELIST\", \"web01:KXX\", 9) AND  MOUNTPT = \"/var\""},
      {"two parmas",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         ASSERT_EQ(WSQL_RecAddParma(&r, "A", "x"), KSH_OK);
         // The length belongs to each value separately, 1 for x and 2 for yz, and the two calls
         // are joined with AND.
         ASSERT_EQ(WSQL_RecAddParma(&r, "B", "yz"), KSH_OK);
       },
       "start", 0, S + " FROM KXX.DISK WHERE  SYSTEM.PARMA(\"A\", \"x\", 1) AND SYSTEM.PARMA(\"B\", \"yz\", 2)"},
      {"afilter by attribute name and a second filter",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         // The last argument marks the name as an attribute, so Free_MB is translated to the
         // column FREEMB. The operator is accepted in lower case, and 100 stays unquoted because
         // the column is a number.
         filter(r, "Free_MB", "lt", "100", true);
         filter(r, "STATUS", "NE", "2");
       },
       "start", 0, S + " FROM KXX.DISK WHERE  FREEMB < 100 AND STATUS <> 2"},
      {"attribute columns, unknown one left out",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         r.attributeForm = 1;
         ASSERT_EQ(WSQL_RecAddColumn(&r, "Free_MB"), KSH_OK);
         // An attribute the catalog does not know is dropped without an error, and the list closes
         // up without a stray comma.
         ASSERT_EQ(WSQL_RecAddColumn(&r, "Bogus"), KSH_OK);
         ASSERT_EQ(WSQL_RecAddColumn(&r, "Status"), KSH_OK);
       },
       "start", 0, "SELECT FREEMB,STATUS FROM KXX.DISK "},
      {"versioned table name", [](WSQL_Request_t &r, ScriptedNodes &) { r.table = "KXX.VDISK"; }, "start", 0,
       S + " FROM KXX.VDISK "},
      {"quote in a value is doubled",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         // Each quote of the value is doubled, so the whole text stays inside one literal and its
         // OR is data, not a condition.
         filter(r, "MOUNTPT", "EQ", "a\" OR \"1\"=\"1");
       },
       "start", 0, S + " FROM KXX.DISK WHERE  MOUNTPT = \"a\"\" OR \"\"1\"\"=\"\"1\""},
      {"national character literal",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.PROCESS";
         // CMDLINE holds national characters, so its literal gets the N prefix.
         filter(r, "CMDLINE", "LIKE", "java%");
       },
       "start", 0, "SELECT ORIGINNODE,PID,CMDLINE FROM KXX.PROCESS WHERE  CMDLINE LIKE  N\"java%\""},
      {"not a number in a number position", [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         // A number is written without quotes, so its text has to be checked first: anything more
         // than a number fails the whole request.
         filter(r, "FREEMB", "EQ", "1 OR 1=1");
       },
       "start", KSH_FAILED, ""},
      {"column name that is not a name",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         // A column name cannot be quoted as a value can, so one that holds blanks or operators is
         // refused.
         filter(r, "X=1 OR Y", "EQ", "1");
       },
       "start", KSH_FAILED, ""},
      {"pre-built sql",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         // Ready-made SQL is passed on as it is, without the trailing blank of a generated select.
         r.sql = "SELECT ORIGINNODE FROM KXX.DISK";
       },
       "start", 0, "SELECT ORIGINNODE FROM KXX.DISK"},
      {"hub table routed by thrunode only",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "O4SRV.TSITSTSH";
         r.thrunode = "REMOTE_WEST";
         // For a hub table the target does not affect the route. web01:KXX is not even scripted
         // here, and the thrunode alone decides.
         r.target = "web01:KXX";
       },
       "start", 0, "SELECT SITNAME,DELTASTAT,RESULTS FROM O4SRV.TSITSTSH AT (\"REMOTE_WEST\")  "},
      {"target routed through its managing server",
       [](WSQL_Request_t &r, ScriptedNodes &n) {
         r.table = "KXX.DISK";
         r.target = "web01:KXX";
         // The lookup goes from the target to its through-node. REMOTE_EAST is its own
         // through-node and online, so it becomes the AT server.
         n.nodes["web01:KXX"] = {"web01:KXX", "REMOTE_EAST", 'Y'};
         n.nodes["REMOTE_EAST"] = {"REMOTE_EAST", "REMOTE_EAST", 'Y'};
       },
       "start", 0, S + " FROM KXX.DISK AT (\"REMOTE_EAST\")  "},
      {"target behind an offline server",
       [](WSQL_Request_t &r, ScriptedNodes &n) {
         r.table = "KXX.DISK";
         r.target = "app01:KXX";
         n.nodes["app01:KXX"] = {"app01:KXX", "REMOTE_NORTH", 'Y'};
         // The target itself is marked online, but its managing server is not, and that is enough
         // to refuse the request.
         n.nodes["REMOTE_NORTH"] = {"REMOTE_NORTH", "REMOTE_NORTH", 'N'};
       },
       "start", KSH_NOTFOUND, ""},
      {"all targets: online servers with the application",
       [](WSQL_Request_t &r, ScriptedNodes &n) {
         r.table = "KXX.DISK";
         r.requestType |= QV_T_ALLTARGETS;
         // A server must be online and have the application. REMOTE_NORTH has KXX but is offline,
         // and REMOTE_WEST is online without KXX, so two of the four remain. The hub's own node is
         // written as *HUB.
         n.allNex = {{"HUBNODE", 'Y', false}, {"REMOTE_EAST", 'Y', false}, {"REMOTE_NORTH", 'N', false},
                     {"REMOTE_WEST", 'Y', false}};
         n.appls["HUBNODE"] = {"KXX"};
         n.appls["REMOTE_EAST"] = {"KXX"};
         n.appls["REMOTE_NORTH"] = {"KXX"};
       },
       "start", 0, S + " FROM KXX.DISK AT (\"*HUB\",\"REMOTE_EAST\")   "},
      {"all targets, none passes",
       [](WSQL_Request_t &r, ScriptedNodes &n) {
         r.table = "KXX.DISK";
         r.requestType |= QV_T_ALLTARGETS;
         // With no server left the AT clause is omitted, and the request still succeeds.
         n.allNex = {{"REMOTE_NORTH", 'N', false}};
       },
       "start", 0, S + " FROM KXX.DISK  "},
      {"insert: text, zero, number, unknown column",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         const char *cols[] = {"ORIGINNODE", "FREEMB", "STATUS", "NEWCOL"};
         // Text columns are quoted with inner quotes doubled, and numbers are bare with blanks
         // around them. NEWCOL is unknown to the catalog and is therefore treated as text.
         const char *vals[] = {"x\"y", "0", "5", "v"};
         for (int i = 0; i < 4; ++i) {
           ASSERT_EQ(WSQL_RecAddColumn(&r, cols[i]), KSH_OK);
           // Columns and values are paired by position, so each name must be followed by its own
           // value.
           ASSERT_EQ(WSQL_RecAddValue(&r, vals[i]), KSH_OK);
         }
       },
       "insert", 0,
       "INSERT INTO KXX.DISK AT (\"*HUB\") ( ORIGINNODE,FREEMB,STATUS,NEWCOL) VALUES( \"x\"\"y\",  0 ,  5 , \"v\" )"},
      {"insert from filters, routed",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         r.thrunode = "REMOTE_EAST";
         // Without any columns in the record, an insert takes its columns and values from the
         // filters.
         filter(r, "MOUNTPT", "EQ", "/tmp");
       },
       "insert", 0, "INSERT INTO KXX.DISK AT (\"REMOTE_EAST\") ( MOUNTPT) VALUES( \"/tmp\" )"},
      {"insert of a word into a number column",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         ASSERT_EQ(WSQL_RecAddColumn(&r, "FREEMB"), KSH_OK);
         // The same number check guards inserted values, so the text after the 1 never reaches a
         // statement.
         ASSERT_EQ(WSQL_RecAddValue(&r, "1); DELETE FROM KXX.DISK"), KSH_OK);
       },
       "insert", KSH_FAILED, ""},
      {"insert with nothing to write", [](WSQL_Request_t &r, ScriptedNodes &) { r.table = "KXX.DISK"; }, "insert",
       KSH_NOTFOUND, ""},
      {"update with one assignment",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         ASSERT_EQ(WSQL_RecAddColumn(&r, "MOUNTPT"), KSH_OK);
         ASSERT_EQ(WSQL_RecAddValue(&r, "/x"), KSH_OK);
         // Filters form the WHERE part of an update, while columns and values form its SET part. A
         // local update has no AT clause, whereas a local insert or delete names *HUB.
         filter(r, "ORIGINNODE", "EQ", "h");
       },
       "update", 0, "UPDATE KXX.DISK SET MOUNTPT =  \"/x\" WHERE ORIGINNODE =  \"h\" "},
      {"update with two assignments and two filters, routed",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         r.thrunode = "REMOTE_EAST";
         ASSERT_EQ(WSQL_RecAddColumn(&r, "MOUNTPT"), KSH_OK);
         ASSERT_EQ(WSQL_RecAddValue(&r, "/x"), KSH_OK);
         ASSERT_EQ(WSQL_RecAddColumn(&r, "FREEMB"), KSH_OK);
         ASSERT_EQ(WSQL_RecAddValue(&r, "7"), KSH_OK);
         filter(r, "ORIGINNODE", "EQ", "h");
         // Each filter is written with its own operator: = for the first and > for this one.
         filter(r, "STATUS", "GT", "1");
       },
       "update", 0,
       "UPDATE KXX.DISK AT (\"REMOTE_EAST\") SET MOUNTPT =  \"/x\",FREEMB =   7  WHERE ORIGINNODE =  \"h\" AND "
       "STATUS >   1  "},
      {"delete",
       [](WSQL_Request_t &r, ScriptedNodes &) {
         r.table = "KXX.DISK";
         filter(r, "ORIGINNODE", "EQ", "h");
         filter(r, "FREEMB", "LT", "9");
       },
       "delete", 0, "DELETE FROM KXX.DISK AT (\"*HUB\") WHERE  ORIGINNODE = \"h\" AND  FREEMB < \"9\""},
      {"unknown table", [](WSQL_Request_t &r, ScriptedNodes &) { r.table = "KXX.NOSUCH"; }, "start", KSH_NOTFOUND,
       ""},
  };
  for (const GenCase &c : cases) {
    SCOPED_TRACE(c.name);
    WSQL_ClearRequestRecord(&rec);
    // Assigning to nodes clears the routes of the previous case but keeps the object at its
    // address, where the node source pointer still finds it.
    nodes = ScriptedNodes();
    // A new writer for each case, so that the error flag of an earlier case cannot satisfy or
    // spoil this one.
    FakeWriter w;
    c.setup(rec, nodes);
    WSQL_Request req(hub.get(), &w);
    int rc = req.InitReq(&rec, c.action);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(req.getSQLText()), c.sql);
      EXPECT_FALSE(w.isRequestErrorSet());
    } else {
      EXPECT_TRUE(w.isRequestErrorSet());
      // A refused request must not offer a statement, so a half-built text cannot be sent to the
      // hub.
      EXPECT_EQ(req.getStatement(), nullptr);
    }
    req.Done(0);
  }
}

TEST_F(SqlGen, UnknownFilterColumnIsATextLiteralAndLeavesTheCatalogTableAlone) {
  rec.table = "KXX.SCRATCH";
  ASSERT_EQ(WSQL_RecAddFilter(&rec, "NEWCOL", "EQ", "abc", false), KSH_OK);
  std::string sql;
  ASSERT_EQ(generate("start", &sql), 0);
  // The type of NEWCOL is not known, so its value is written as quoted text.
  EXPECT_EQ(sql, "SELECT ID FROM KXX.SCRATCH WHERE  NEWCOL = \"abc\"");
  WSQL_Table *t = WSQL_CatalogPtr->GetTable("KXX.SCRATCH");
  // The filter column served this statement only; the shared catalog table must neither gain it
  // nor become dynamic.
  EXPECT_EQ(t->GetColumn("NEWCOL"), nullptr);
  EXPECT_FALSE(t->dynamicAdd());
  // Raw SQL works on a private copy: the catalog table is not marked dynamic either.
  WSQL_ClearRequestRecord(&rec);
  rec.table = "KXX.SCRATCH";
  rec.sql = "SELECT ID FROM KXX.SCRATCH";
  ASSERT_EQ(generate("start", &sql), 0);
  EXPECT_FALSE(t->dynamicAdd());
}

TEST_F(SqlGen, UnknownObjectWithColumnsGetsADynamicTableThatGrows) {
  // At the end of the test this object's destructor resets the hub, by which time the request made
  // in generateAndStart() is gone.
  FakeHub fake(&hub);
  rec.table = "KXX.RUNTIME";
  // At least one column is needed here: it gives the unknown object something to select.
  ASSERT_EQ(WSQL_RecAddColumn(&rec, "A"), KSH_OK);
  ASSERT_EQ(WSQL_RecAddFilter(&rec, "B", "EQ", "x", false), KSH_OK);
  std::string sql;
  // Generating alone is not enough for this test: the table enters the catalog only once the hub
  // has taken the statement.
  ASSERT_EQ(generateAndStart("start", &sql), 0);
  EXPECT_EQ(sql, "SELECT A FROM KXX.RUNTIME WHERE  B = \"x\"");
  WSQL_Table *t = WSQL_CatalogPtr->GetTable("KXX.RUNTIME");
  ASSERT_NE(t, nullptr);
  // Marked dynamic, the new table may take further columns when later results bring them.
  EXPECT_TRUE(t->dynamicAdd());
  EXPECT_STREQ(t->AttributeFilename(), "DynamicObject");
}

TEST_F(SqlGen, UpdateOfSecondFilterUsesItsOwnOperator) {
  // Regression guard for the case table above: the second filter of an update keeps its operator.
  rec.table = "KXX.DISK";
  ASSERT_EQ(WSQL_RecAddColumn(&rec, "MOUNTPT"), KSH_OK);
  ASSERT_EQ(WSQL_RecAddValue(&rec, "/x"), KSH_OK);
  // FREEMB is a number, so GE 3 must come out as >= with an unquoted 3.
  ASSERT_EQ(WSQL_RecAddFilter(&rec, "FREEMB", "GE", "3", false), KSH_OK);
  std::string sql;
  ASSERT_EQ(generate("update", &sql), 0);
  EXPECT_EQ(sql, "UPDATE KXX.DISK SET MOUNTPT =  \"/x\" WHERE FREEMB >=   3  ");
}

// Each case overflows a different part of the statement. The result must be an error, never a
// statement cut at the limit, since a shortened WHERE clause could match other rows.
TEST_F(SqlGen, StatementsThatWouldNotFitAreRefusedWhole) {
  // 200 of these names add up to 12000 characters before any commas.
  std::string longName(60, 'C');
  std::string longValue(9000, 'v');
  // The value is long enough that the SELECT and SYSTEM.PARMA text around it takes the statement
  // over the limit.
  std::string almost(8060, 'w');
  struct Case {
    const char *name;
    std::function<void(WSQL_Request_t &)> setup;
    const char *action;
  } cases[] = {
      {"column list", [&](WSQL_Request_t &r) {
         r.table = "KXX.DISK";
         for (int i = 0; i < 200; ++i) ASSERT_EQ(WSQL_RecAddColumn(&r, longName.c_str()), KSH_OK);
       }, "start"},
      {"filter value", [&](WSQL_Request_t &r) {
         r.table = "KXX.DISK";
         filter(r, "MOUNTPT", "EQ", longValue.c_str());
       }, "start"},
      {"filter value that fits only before its quotes are doubled", [&](WSQL_Request_t &r) {
         r.table = "KXX.DISK";
         // 4100 quotes become 8200 characters once doubled, so a length check made before the
         // doubling would let them through.
         std::string *q = new std::string(4100, '"');
         filter(r, "MOUNTPT", "EQ", q->c_str());
         // Static, so that the string is still alive when InitReq() runs after this lambda has
         // returned.
         static std::unique_ptr<std::string> keep;
         keep.reset(q);
       }, "start"},
      {"parma value", [&](WSQL_Request_t &r) {
         r.table = "KXX.DISK";
         ASSERT_EQ(WSQL_RecAddParma(&r, "X", almost.c_str()), KSH_OK);
       }, "start"},
      {"pre-built sql", [&](WSQL_Request_t &r) {
         r.table = "KXX.DISK";
         r.sql = longValue.c_str();
       }, "start"},
      {"insert value", [&](WSQL_Request_t &r) {
         r.table = "KXX.DISK";
         ASSERT_EQ(WSQL_RecAddColumn(&r, "MOUNTPT"), KSH_OK);
         ASSERT_EQ(WSQL_RecAddValue(&r, longValue.c_str()), KSH_OK);
       }, "insert"},
      {"update value", [&](WSQL_Request_t &r) {
         r.table = "KXX.DISK";
         ASSERT_EQ(WSQL_RecAddColumn(&r, "MOUNTPT"), KSH_OK);
         ASSERT_EQ(WSQL_RecAddValue(&r, longValue.c_str()), KSH_OK);
       }, "update"},
      {"delete value", [&](WSQL_Request_t &r) {
         r.table = "KXX.DISK";
         filter(r, "MOUNTPT", "EQ", longValue.c_str());
       }, "delete"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    WSQL_ClearRequestRecord(&rec);
    FakeWriter w;
    c.setup(rec);
    WSQL_Request req(hub.get(), &w);
    // KSH_NOMEM tells a statement that is too long apart from one refused for its content, which
    // gives KSH_FAILED.
    EXPECT_EQ(req.InitReq(&rec, c.action), KSH_NOMEM);
    // Whatever text is left must still be terminated and within the limit, which shows that the
    // buffer was not overrun.
    EXPECT_LE(strlen(req.getSQLText()), static_cast<size_t>(WSQL_SQL_MAX));
    EXPECT_EQ(req.getStatement(), nullptr);
    EXPECT_TRUE(w.isRequestErrorSet());
  }
}

TEST_F(SqlGen, FilterOperatorTable) {
  struct {
    const char *given, *written;
  } cases[] = {{"EQ", "="},     {"ne", "<>"},   {"Ge", ">="}, {"LE", "<="}, {"LT", "<"}, {"GT", ">"},
               {"AND", "AND"},  {"or", "OR"},   {"like", "LIKE"}, {"=", "="}, {"<>", "<>"},
               {"; DROP", ""},  {"", ""},       {nullptr, ""}};
  // Words are matched without regard to case, and ready symbols pass through. Anything else, null
  // included, gives an empty string, so "; DROP" cannot get into a statement as an operator.
  for (auto &c : cases) EXPECT_STREQ(WSQL_Request::filterOper(c.given), c.written) << (c.given ? c.given : "null");
}

TEST(SqlGenChecks, NamesAndNumbers) {
  EXPECT_TRUE(WSQL_IsSqlName("KXX.DISK"));
  EXPECT_TRUE(WSQL_IsSqlName("O4SRV.TSITSTSH"));
  // An empty name is refused, as are blanks, quotes and semicolons, since names are written into
  // the statement without quotes. A dot is accepted for qualified names.
  EXPECT_FALSE(WSQL_IsSqlName(""));
  EXPECT_FALSE(WSQL_IsSqlName("A B"));
  EXPECT_FALSE(WSQL_IsSqlName("A\"B"));
  EXPECT_FALSE(WSQL_IsSqlName("A;B"));
  // Signs, a leading point, exponents and hexadecimal digits are accepted, also in combination, as
  // in -0XfF.
  for (const char *n : {"0", "-12", "+3.5", ".5", "1e9", "2.5E-3", "0x1F", "-0XfF"}) EXPECT_TRUE(WSQL_IsSqlNumber(n)) << n;
  // The whole text must be one number. An exponent or 0x without digits, a leading blank and
  // anything after the number each make it fail.
  for (const char *n : {"", "-", "1.2.3", "1e", "0x", "12a", "1 OR 1=1", " 1", "\"1\""})
    EXPECT_FALSE(WSQL_IsSqlNumber(n)) << n;
}

TEST_F(SqlGen, RunTimeTablesAreBounded) {
  // Two new tables are allowed, so the third of the three names must be refused.
  setenv("KSH_MAX_DYNAMIC_TABLES", "2", 1);
  FakeHub fake(&hub);
  const char *names[] = {"ZZ.ONE", "ZZ.TWO", "ZZ.THREE"};
  int results[3];
  for (int i = 0; i < 3; ++i) {
    WSQL_ClearRequestRecord(&rec);
    rec.table = names[i];
    // A column is given so that the refusal of ZZ.THREE is due to the limit and not to an empty
    // select list.
    ASSERT_EQ(WSQL_RecAddColumn(&rec, "A"), KSH_OK);
    std::string sql;
    results[i] = generateAndStart("start", &sql);
  }
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], KSH_NOTFOUND);
  // The refused table must leave nothing behind that a later request could find.
  EXPECT_EQ(WSQL_CatalogPtr->GetTable("ZZ.THREE"), nullptr);
  // A table made before is found again and costs nothing.
  WSQL_ClearRequestRecord(&rec);
  rec.table = "ZZ.ONE";
  ASSERT_EQ(WSQL_RecAddColumn(&rec, "A"), KSH_OK);
  std::string sql;
  // Generation alone is enough here, because ZZ.ONE is already in the catalog and is looked up
  // rather than made.
  EXPECT_EQ(generate("start", &sql), 0);
}

TEST_F(SqlGen, RefusedRequestsDoNotUseUpTheRunTimeTables) {
  // With a single slot, one refused request that kept it would make the valid request at the end
  // fail.
  setenv("KSH_MAX_DYNAMIC_TABLES", "1", 1);
  FakeHub fake(&hub);
  FakeHubSql &hubsql = fake.sql;
  // Sends a one-column select for the table as the given user and returns the first failing code.
  // The record is cleared on each call so that nothing carries over.
  auto ask = [this](const char *table, const char *user) {
    WSQL_ClearRequestRecord(&rec);
    rec.table = table;
    WSQL_RecSetText(rec.userid, user);
    EXPECT_EQ(WSQL_RecAddColumn(&rec, "A"), KSH_OK);
    std::string sql;
    return generateAndStart("start", &sql);
  };
  // refused by the access lists
  auto *query = new LinkedList([](void *v) { std::free(v); });
  // The copy is made with strdup because the list's delete function releases its entries with
  // free.
  ASSERT_EQ(query->AppendEntry(strdup("reader")), 0);
  hub->setQueryUserList(query);
  // Five different names against a limit of one: any slot taken by a refusal would soon be
  // noticed.
  for (int i = 0; i < 5; ++i) {
    std::string name = "JUNK.A" + std::to_string(i);
    EXPECT_EQ(ask(name.c_str(), "stranger"), KSH_FAILED) << name;
    EXPECT_EQ(WSQL_CatalogPtr->GetTable(name.c_str()), nullptr) << name;
  }
  // Without a list the user is no longer refused, so the next requests get as far as the hub.
  hub->setQueryUserList(nullptr);
  // refused by the hub
  hubsql.createRequestStatus = HUBSQL_UNKNOWN_TABLE;
  for (int i = 0; i < 5; ++i) {
    std::string name = "JUNK.B" + std::to_string(i);
    EXPECT_NE(ask(name.c_str(), "anyone"), 0) << name;
    EXPECT_EQ(WSQL_CatalogPtr->GetTable(name.c_str()), nullptr) << name;
  }
  // the one slot is still there for a table the hub knows
  hubsql.createRequestStatus = 0;
  EXPECT_EQ(ask("ZZ.REAL", "anyone"), 0);
  WSQL_Table *t = WSQL_CatalogPtr->GetTable("ZZ.REAL");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->dynamicAdd());
  // ZZ.REAL has taken the only slot. This shows that the limit of one was in force all along.
  EXPECT_EQ(ask("ZZ.MORE", "anyone"), KSH_NOTFOUND);
}

TEST_F(SqlGen, FilterColumnsLearntAtRunTimeStayWithTheirRequest) {
  // Static, so the table is made and added to the catalog once, even if the test runs again in the
  // same process.
  static WSQL_Table *shared = [] {
    auto *t = new WSQL_Table("KXX.SHARED", "KXX.SHARED", WSQL_DYNAMIC_OBJECT_FILE);
    // The table has to be dynamic for this test: a fixed table would not take the misspelt column
    // in any case.
    t->setDynamic(true);
    (void)t->AppendColumn(TestColumn("A", "A", 452));
    return WSQL_CatalogPtr->AddOrFindTable(t);
  }();
  rec.table = "KXX.SHARED";
  ASSERT_EQ(WSQL_RecAddFilter(&rec, "MISSPELT", "EQ", "x", false), KSH_OK);
  std::string sql;
  ASSERT_EQ(generate("start", &sql), 0);
  EXPECT_EQ(sql, "SELECT A FROM KXX.SHARED WHERE  MISSPELT = \"x\"");
  // The request may use the name in its own statement, but a guess from a filter must not become a
  // column of the shared table.
  EXPECT_EQ(shared->GetColumn("MISSPELT"), nullptr);
  // a later request without columns does not select the first one's filter column
  WSQL_ClearRequestRecord(&rec);
  rec.table = "KXX.SHARED";
  ASSERT_EQ(generate("start", &sql), 0);
  // A select without columns lists what the table holds, so a leftover MISSPELT would show up
  // here.
  EXPECT_EQ(sql, "SELECT A FROM KXX.SHARED ");
  EXPECT_TRUE(shared->dynamicAdd());
}

// A node source that fails the test when it is asked anything.
class NoNodes : public WSQL_NodeSource {
 public:
  // ADD_FAILURE records the failure without leaving the function, so the method can still return
  // "not found" and let generation go on.
  bool lookup(WSQL_Hub *, const char *name, WSQL_NodeInfo *) override {
    ADD_FAILURE() << "lookup of " << name << " during generation";
    return false;
  }
  int refresh(WSQL_Hub *, const char *name) override {
    ADD_FAILURE() << "refresh of " << name << " during generation";
    return 0;
  }
  bool members(WSQL_Hub *, const char *name, const char *, std::vector<WSQL_NodeMember> *) override {
    ADD_FAILURE() << "members of " << name << " during generation";
    return false;
  }
};

// InitReq() resolves the route and generates once. The test then replaces the node source and
// generates again, which must give the same text or error from the route kept in the request.
TEST_F(SqlGen, GenerationWritesTheResolvedRouteWithoutTheNodeCache) {
  const std::string S = std::string("SELECT ") + kDiskCols;
  struct Case {
    const char *name;
    std::function<void(WSQL_Request_t &, ScriptedNodes &)> setup;
    int rc;
    std::string sql;
  };
  const Case cases[] = {
      {"routed target",
       [](WSQL_Request_t &r, ScriptedNodes &n) {
         r.target = "web01:KXX";
         n.nodes["web01:KXX"] = {"web01:KXX", "REMOTE_EAST", 'Y'};
         n.nodes["REMOTE_EAST"] = {"REMOTE_EAST", "REMOTE_EAST", 'Y'};
       },
       0, S + " FROM KXX.DISK AT (\"REMOTE_EAST\")  "},
      {"offline managing system",
       [](WSQL_Request_t &r, ScriptedNodes &n) {
         r.target = "app01:KXX";
         n.nodes["app01:KXX"] = {"app01:KXX", "REMOTE_NORTH", 'Y'};
         // The refusal has to be remembered as well: the second generation returns KSH_NOTFOUND
         // without asking whether the server is online.
         n.nodes["REMOTE_NORTH"] = {"REMOTE_NORTH", "REMOTE_NORTH", 'N'};
       },
       KSH_NOTFOUND, ""},
      {"all targets",
       [](WSQL_Request_t &r, ScriptedNodes &n) {
         r.requestType |= QV_T_ALLTARGETS;
         n.allNex = {{"HUBNODE", 'Y', false}, {"REMOTE_EAST", 'Y', false}};
         n.appls["HUBNODE"] = {"KXX"};
         n.appls["REMOTE_EAST"] = {"KXX"};
       },
       0, S + " FROM KXX.DISK AT (\"*HUB\",\"REMOTE_EAST\")   "},
  };
  for (const Case &c : cases) {
    WSQL_ClearRequestRecord(&rec);
    rec.table = "KXX.DISK";
    nodes = ScriptedNodes();
    // Table and nodes are set first, so each setup adds only what differs: a target or the
    // all-targets flag, and the nodes to resolve it.
    c.setup(rec, nodes);
    WSQL_Request req(hub.get(), &writer);
    // The first generation follows InitReq, which resolves the route from the node cache.
    (void)req.InitReq(&rec, "start");
    NoNodes none;
    // Installed only after InitReq(), which needs the scripted nodes. From here on any question to
    // the node source fails the test.
    WSQL_SetNodeSource(&none);
    EXPECT_EQ(req.buildSQL(&rec), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(req.getSQLText(), c.sql) << c.name;
    }
    // Put back before none goes out of scope, so that the global source never points to a
    // destroyed object.
    WSQL_SetNodeSource(&nodes);
    req.Done(0);
  }
}
