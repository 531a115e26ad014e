// The hub dialect: what the parser accepts and refuses, and what the engine's checks make of the
// names and values of a statement.
#include "platform/hubeng/hubdialect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/hubeng/hubengine.h"

namespace {

struct ParseCase {
  const char *sql;
  int32_t status;  // of HubParseOne
};

// Forms the server writes, and forms it must never get through.
const ParseCase kParseCases[] = {
    {"SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"*ALL_NEX\" OR NODELIST = \"*HUB\"", 0},
    {"SELECT O4ONLINE,ORIGINNODE,PRODUCT FROM O4SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;", 0},
    {"SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"REMOTE_EAST\")", 0},
    {"SELECT ORIGINNODE FROM KXX.DISK AT (\"REMOTE_EAST\") HISTORY() WHERE  SYSTEM.PARMA(\"NODELIST\", \"web01:KXX\", 9)"
     " AND  FREEMB > 10",
     0},
    {"SELECT ORIGINNODE FROM KXX.DISK HISTORY() WHERE SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4) ", 0},
    {"SELECT * FROM KXX.DISK AT (\"A\",\"B\",\"C\")   ", 0},
    {"select node from o4srv.tnodelst where (node = 'a' or node = 'b') and nodetype <> 'V'", 0},
    {"SELECT SITNAME FROM O4SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME = \"s\" AND ATOMIZE = N\"x\"", 0},
    {"INSERT INTO O4SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,TYPE) VALUES(  \"a\" , 0 )", 0},
    {"INSERT INTO O4SRV.TOBJACCL AT (\"*HUB\") ( OBJNAME) VALUES( ? )", 0},
    {"UPDATE O4SRV.TTMPLSIT AT (\"HUB_DEMO\") SET STATE =  \"I\"  WHERE NAME = \"x\" AND TEMPLATE = \"y\" ", 0},
    {"UPDATE O4SRV.TTMPLSIT SET STATE = \"I\" , TEMPLATE = \"t\" ", 0},
    {"DELETE FROM O4SRV.TOBJACCL AT (\"*HUB\") WHERE  OBJNAME = \"x\" AND OBJCLASS = \"5140\"", 0},
    {"DELETE FROM O4SRV.TOBJACCL AT (\"*HUB\") ", 0},
    {"SELECT TOTALMB FROM KXX.DISK WHERE TOTALMB >= -5 AND FREEPCT < +10", 0},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = abc", 0},  // an unquoted word is a literal
    // Refused.
    {"", HUBSQL_SYNTAX_ERROR},
    {"SELECT", HUBSQL_SYNTAX_ERROR},
    {"SELECT  FROM O4SRV.TNODELST", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM TNODELST", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST; DROP TABLE X", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST;;", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = 'a' --'", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = 'unterminated", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = \"a\" OR", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE != 'a'", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = NODETYPE OR 1 = 1", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE (NODE = 'a'", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST AT (NODE)", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST UNION SELECT NODE FROM O4SRV.TNODELST", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE SYSTEM.PARMA(\"A\", \"B\")", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE SYSTEM.PARMA(\"A\", \"B\", -1)", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = 12AB", HUBSQL_SYNTAX_ERROR},
    {"INSERT INTO O4SRV.TOBJACCL (OBJNAME, NODEL) VALUES (\"a\")", HUBSQL_SYNTAX_ERROR},
    {"INSERT INTO KXX.DISK HISTORY() (ORIGINNODE) VALUES (\"a\")", HUBSQL_SYNTAX_ERROR},  // loader only
    {"INSERT INTO O4SRV.TOBJACCL (OBJNAME) VALUES (abc)", HUBSQL_SYNTAX_ERROR},
    {"UPDATE O4SRV.TTMPLSIT SET WHERE NAME = 'x'", HUBSQL_SYNTAX_ERROR},
    {"DELETE O4SRV.TOBJACCL", HUBSQL_SYNTAX_ERROR},
    {"CREATE TABLE O4SRV.X (A CHAR(1))", HUBSQL_SYNTAX_ERROR},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = \x01", HUBSQL_SYNTAX_ERROR},
};

TEST(HubDialect, AcceptsTheHubFormsAndRefusesEverythingElse) {
  for (const ParseCase &c : kParseCases) {
    HubStatement st;
    std::string err;
    EXPECT_EQ(HubParseOne(c.sql, std::strlen(c.sql), &st, &err), c.status) << c.sql << " -> " << err;
    if (c.status != 0) {
      EXPECT_FALSE(err.empty()) << c.sql;
    }
  }
}

TEST(HubDialect, TreeOfASelectWithRoutingHistoryAndSettings) {
  const std::string sql =
      "select ORIGINNODE, freemb from kxx.disk at (\"REMOTE_EAST\", '*HUB') history() where "
      "system.parma(\"NODELIST\", \"*WEB_SERVERS\", 4) and (FREEMB < 10 or MOUNTPT like '/v%') and ORIGINNODE = ?";
  HubStatement st;
  std::string err;
  ASSERT_EQ(HubParseOne(sql.data(), sql.size(), &st, &err), 0) << err;
  EXPECT_EQ(st.kind, HubStatement::Select);
  EXPECT_EQ(st.appl, "KXX");
  EXPECT_EQ(st.table, "DISK");
  EXPECT_EQ(st.columns, (std::vector<std::string>{"ORIGINNODE", "FREEMB"}));
  EXPECT_EQ(st.at, (std::vector<std::string>{"REMOTE_EAST", "*HUB"}));
  EXPECT_TRUE(st.history);
  EXPECT_EQ(st.markerCount, 1);
  ASSERT_TRUE(st.where);
  ASSERT_EQ(st.where->kind, HubPred::And);
  ASSERT_EQ(st.where->kids.size(), 3u);
  EXPECT_EQ(st.where->kids[0]->kind, HubPred::Parma);
  EXPECT_EQ(st.where->kids[0]->parmaName, "NODELIST");
  EXPECT_EQ(st.where->kids[0]->parmaValue, "*WEB");  // the length counts
  EXPECT_EQ(st.where->kids[1]->kind, HubPred::Or);
  EXPECT_EQ(st.where->kids[1]->kids[1]->op, "LIKE");
  EXPECT_EQ(st.where->kids[1]->kids[1]->value.text, "/v%");
  EXPECT_EQ(st.where->kids[2]->value.kind, HubValueKind::Marker);
  EXPECT_EQ(st.where->kids[2]->value.marker, 0);
}

TEST(HubDialect, QuotesInsideALiteralStayInTheLiteral) {
  struct {
    const char *sql;
    const char *text;
  } cases[] = {
      {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = \"a\"\"b\"", "a\"b"},
      {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = 'it''s'", "it's"},
      {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = 'x'' OR ''1''=''1'", "x' OR '1'='1"},
      {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = \"x'; DROP TABLE T; --\"", "x'; DROP TABLE T; --"},
      {"SELECT NODE FROM O4SRV.TNODELST WHERE NODE = N'\"'''", "\"'"},
  };
  for (const auto &c : cases) {
    HubStatement st;
    std::string err;
    ASSERT_EQ(HubParseOne(c.sql, std::strlen(c.sql), &st, &err), 0) << c.sql << " " << err;
    ASSERT_TRUE(st.where);
    EXPECT_EQ(st.where->kind, HubPred::Compare);
    EXPECT_EQ(st.where->value.text, c.text) << c.sql;
  }
}

TEST(HubDialect, DeepNestingAndLongInputEndInAnError) {
  std::string deep = "SELECT NODE FROM O4SRV.TNODELST WHERE " + std::string(10000, '(') + "NODE = 'a'" +
                     std::string(10000, ')');
  HubStatement st;
  std::string err;
  EXPECT_EQ(HubParseOne(deep.data(), deep.size(), &st, &err), HUBSQL_SYNTAX_ERROR);
  EXPECT_NE(err.find("nested"), std::string::npos) << err;
  std::string many = "SELECT NODE FROM O4SRV.TNODELST WHERE NODE = ?";
  for (int i = 0; i < 2000; i++) many += " OR NODE = ?";
  EXPECT_EQ(HubParseOne(many.data(), many.size(), &st, &err), HUBSQL_SYNTAX_ERROR);
}

struct CompileCase {
  const char *sql;
  int32_t status;
};

// The engine's checks of names and values against the schema.
const CompileCase kCompileCases[] = {
    {"SELECT * FROM O4SRV.TNODELST", 0},
    {"SELECT WRITETIME, ORIGINNODE FROM KXX.CPU HISTORY()", 0},
    {"SELECT WRITETIME FROM KXX.CPU", HUBSQL_UNKNOWN_COLUMN},
    {"SELECT NODE FROM O4SRV.NOSUCH", HUBSQL_UNKNOWN_TABLE},
    {"SELECT NAME FROM KSH.SETTINGS", HUBSQL_UNKNOWN_TABLE},  // internal tables cannot be named
    {"SELECT USERID FROM KSH.USERS", HUBSQL_UNKNOWN_TABLE},
    {"SELECT KSH_SEQ FROM O4SRV.TNODELST", HUBSQL_UNKNOWN_COLUMN},
    {"SELECT NODE FROM O4SRV.TNODELST WHERE BOGUS = 'x'", HUBSQL_UNKNOWN_COLUMN},
    {"SELECT NODE FROM O4SRV.TNODELST HISTORY()", HUBSQL_NOT_ALLOWED},
    {"INSERT INTO O4SRV.UTCTIME (TIMESTAMP) VALUES ('x')", HUBSQL_NOT_ALLOWED},
    {"DELETE FROM SYSTEM.SYSTABLES", HUBSQL_NOT_ALLOWED},
    {"SELECT TOTALMB FROM KXX.DISK WHERE TOTALMB = 'many'", HUBSQL_BAD_VALUE},
    {"SELECT TOTALMB FROM KXX.DISK WHERE TOTALMB = 99999999999", HUBSQL_BAD_VALUE},
    {"SELECT COLCOUNT FROM SYSTEM.SYSTABLES WHERE COLCOUNT = 40000", HUBSQL_BAD_VALUE},
    {"SELECT TOTALMB FROM KXX.DISK WHERE TOTALMB LIKE '1%'", HUBSQL_BAD_VALUE},
    {"INSERT INTO O4SRV.TNODELST (NODETYPE) VALUES ('MM')", HUBSQL_BAD_VALUE},
    {"INSERT INTO O4SRV.TNODELST (NODETYPE) VALUES ('M   ')", 0},  // trailing blanks of CHAR do not count
    {"INSERT INTO O4SRV.TNODELST (NODE, NODE) VALUES ('a', 'b')", HUBSQL_BAD_VALUE},
    {"UPDATE O4SRV.TNODELST SET NODETYPE = ? WHERE NODE = ?", 0},
};

TEST(HubDialect, EngineChecksNamesAndValues) {
  for (const CompileCase &c : kCompileCases) {
    std::shared_ptr<const HubPlan> plan;
    std::string err;
    EXPECT_EQ(HubEng_Compile(c.sql, std::strlen(c.sql), false, &plan, &err), c.status) << c.sql << " -> " << err;
  }
}

TEST(HubDialect, MarkersTakeTheTypeOfTheirColumn) {
  const char *sql = "UPDATE SYSTEM.SYSAPPLS SET VERSION = ? WHERE APPL_NAME = ? AND LEVEL = ?";
  std::shared_ptr<const HubPlan> plan;
  std::string err;
  ASSERT_EQ(HubEng_Compile(sql, std::strlen(sql), false, &plan, &err), 0) << err;
  ASSERT_EQ(plan->inputs.size(), 3u);
  EXPECT_EQ(plan->inputs[0].name, "VERSION");
  EXPECT_EQ(plan->inputs[1].name, "APPL_NAME");
  const char *sql2 = "SELECT PID FROM KXX.PROCESS WHERE PID = ? AND CMDLINE = ?";
  ASSERT_EQ(HubEng_Compile(sql2, std::strlen(sql2), false, &plan, &err), 0) << err;
  EXPECT_EQ(plan->inputs[0].type, 496);
  EXPECT_EQ(plan->inputs[0].cap, 4);
  EXPECT_EQ(plan->inputs[1].type, 1022);
  EXPECT_EQ(plan->inputs[1].cap, 256);
}

TEST(HubDialect, KeptPlansAnswerLikeNewOnes) {
  // Texts met before are answered from the kept plans: the same verdicts again, one shared plan
  // for an accepted text, and a text is only the given length of its characters.
  for (int pass = 0; pass < 2; pass++) {
    for (const CompileCase &c : kCompileCases) {
      std::shared_ptr<const HubPlan> plan;
      std::string err;
      EXPECT_EQ(HubEng_Compile(c.sql, std::strlen(c.sql), false, &plan, &err), c.status) << pass << " " << c.sql;
    }
  }
  const char *sql = "SELECT NODE FROM O4SRV.TNODELST WHERE BOGUS = 'x'";
  std::shared_ptr<const HubPlan> first, again, cut;
  std::string err;
  EXPECT_EQ(HubEng_Compile(sql, std::strlen(sql), false, &first, &err), HUBSQL_UNKNOWN_COLUMN);
  size_t head = std::strlen("SELECT NODE FROM O4SRV.TNODELST");
  ASSERT_EQ(HubEng_Compile(sql, head, false, &cut, &err), 0) << err;
  ASSERT_EQ(HubEng_Compile(sql, head, false, &again, &err), 0) << err;
  EXPECT_EQ(cut.get(), again.get());
  EXPECT_EQ(HubEng_Compile(sql, std::strlen(sql), false, &first, &err), HUBSQL_UNKNOWN_COLUMN);
}

}  // namespace
