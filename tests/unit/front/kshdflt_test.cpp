/*
 * Checks how WSQL_SetupMethodDefaults turns a partly filled request record into the table,
 * columns, values, filters and sub-query that a method needs. Each test builds a DefaultsCase,
 * marks in rec.elements what the caller supplied, adds the matching pairs or filters, calls run()
 * and reads the same record back. The bits and the pairs are separate inputs, so a test that sets
 * one without the other describes a different request. Failures show up as a non-zero return code,
 * in most cases with a message left on the writer.
 */
#include "server/front/kshdflt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/request/kshrec.h"
#include "server/hub/kshhub.h"
#include "soapcatalog.h"
#include "unit/http/fakewriter.h"

namespace {

// One request under test, with everything the set-up call needs. The record stores plain pointers
// such as rec.situation, so texts handed to the helpers have to stay alive until the checks are
// done; string literals do.
struct DefaultsCase {
  WSQL_Request_t rec;
  FakeWriter w;
  WSQL_Hub hub{"HUB_DEMO", "soap", "HUB_DEMO", nullptr};
  char buffer[4096];
  // The record is cleared before any field is set, because clearing afterwards would wipe the
  // method and the address. The writer knows the client with its port while the record holds the
  // bare address; the result strings below expect the bare form. The test catalog supplies the
  // Disk names that the predicate and threshold tests look up.
  DefaultsCase(uint32_t method) {
    WSQL_ClearRequestRecord(&rec);
    rec.methods = method;
    hub.setServerPathText("QV/DS:{SERVER=SRVR01 USER=KSH}", "HUB_DEMO");
    w.client = "10.1.2.3:5555";
    WSQL_RecSetText(rec.clientAddress, "10.1.2.3");
    SoapTestCatalog();
  }
  // Adds the column before its value so that both arrays grow in step and share an index. A failed
  // ASSERT leaves only this helper, not the calling test, which then carries on with an incomplete
  // record.
  void pair(const char *c, const char *v) {
    ASSERT_EQ(WSQL_RecAddColumn(&rec, c), 0);
    ASSERT_EQ(WSQL_RecAddValue(&rec, v), 0);
  }
  // A situation name is recorded in three places: the element bit, rec.situation and a SITNAME
  // pair. Setting them together keeps the record consistent for code that reads just one of them.
  void name(const char *sit) {
    rec.elements |= QV_E_NAME;
    rec.situation = sit;
    pair("SITNAME", sit);
  }
  void user(const char *u) {
    rec.elements |= QV_E_USERID;
    WSQL_RecSetText(rec.userid, u);
  }
  // Passes the method bits masked with QV_MASK_GIVEN, taken from the same record, so the method
  // argument and rec.methods cannot disagree. The result is 0 on success; the tests below also
  // expect 1, 7 and 400.
  int run() { return WSQL_SetupMethodDefaults(&w, &hub, &rec, buffer, sizeof buffer, rec.methods & QV_MASK_GIVEN); }
  // Returns the value of the first column with this exact name, so a duplicate added later would
  // stay hidden. An absent column gives null, which EXPECT_STREQ reports as a mismatch with any
  // text, the empty one included.
  const char *value(const char *column) const {
    for (uint32_t i = 0; i < rec.columnCount; ++i)
      if (strcmp(rec.columns[i], column) == 0) return rec.values[i];
    return nullptr;
  }
};

// Reset, acknowledge and resurface run with different parts of the key given. The situation name
// is present in all of them; source and item each add one more condition to the sub-query only
// when they are supplied.
TEST(MethodDefaults, StatusHistoryFormOnlyWhenAKeyIsMissing) {
  // Source and item given: the type still comes from the current status row (the method ignores
  // a given type), so the sub-query names the whole key.
  DefaultsCase all(QV_M_RESET);
  all.name("Disk_Space_Low");
  all.rec.elements |= QV_E_SOURCE | QV_E_ITEM;
  all.pair("ORIGINNODE", "web01:KXX");
  all.pair("ATOMIZE", "/var");
  ASSERT_EQ(all.run(), 0);
  EXPECT_STREQ(all.rec.table, "O4SRV.TSITSTSH");
  EXPECT_NE(all.rec.requestType & QV_T_STATUSHIST, 0u);
  EXPECT_NE(all.rec.requestType & QV_T_STATUSSETUP, 0u);
  // ATOMIZE is compared with an N-prefixed literal, unlike the other conditions, and the
  // conditions follow a fixed order whatever the order of the pairs.
  EXPECT_STREQ(all.rec.subSql,
               "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM O4SRV.ISITSTSH AT (\"*HUB\") WHERE "
               "SITNAME = \"Disk_Space_Low\" AND DELTASTAT = \"Y\" AND ORIGINNODE = \"web01:KXX\" AND ATOMIZE = "
               "N\"/var\"");
  // The DELTASTAT in the sub-query selects the rows as they are now, \"Y\", while the one in the
  // value list is the state to be written, \"N\" for a reset. TYPE is present as an empty value
  // although no pair supplied it.
  EXPECT_STREQ(all.value("DELTASTAT"), "N");
  EXPECT_STREQ(all.value("TYPE"), "");

  // Without item: the sub-query names the source but has no ATOMIZE condition, and the key
  // columns lead in the sub-query's order.
  DefaultsCase noItem(QV_M_RESET);
  // The pairs go in as RESULTS, ORIGINNODE, SITNAME, so the check of the leading columns can pass
  // only if the set-up moves the key columns to the front.
  noItem.pair("RESULTS", "x");
  noItem.rec.elements |= QV_E_SOURCE | QV_E_RESULTS | QV_E_TIMESTAMP;
  noItem.pair("ORIGINNODE", "web01:KXX");
  noItem.name("Disk_Space_Low");
  ASSERT_EQ(noItem.run(), 0);
  EXPECT_NE(noItem.rec.requestType & QV_T_STATUSHIST, 0u);
  ASSERT_NE(noItem.rec.subSql, nullptr);
  EXPECT_STREQ(noItem.rec.subSql,
               "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM O4SRV.ISITSTSH AT (\"*HUB\") WHERE "
               "SITNAME = \"Disk_Space_Low\" AND DELTASTAT = \"Y\" AND ORIGINNODE = \"web01:KXX\"");
  const char *lead[] = {"SITNAME", "ORIGINNODE", "ATOMIZE", "TYPE"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(noItem.rec.columns[i], lead[i]);
  // The values have to move together with their columns. If only the names were reordered, index 0
  // would still hold the RESULTS text \"x\".
  EXPECT_STREQ(noItem.rec.values[0], "Disk_Space_Low");
  EXPECT_STREQ(noItem.rec.values[1], "web01:KXX");
  // Equal counts show that each default was added as a full pair; value() relies on this when it
  // uses a column index to read the values.
  EXPECT_EQ(noItem.rec.columnCount, static_cast<uint32_t>(noItem.rec.valueCount));

  // Acknowledge without source or item applies to every raised instance.
  DefaultsCase ack(QV_M_ACKNOWLEDGE);
  ack.name("CPU_Busy");
  ASSERT_EQ(ack.run(), 0);
  EXPECT_STREQ(ack.rec.subSql,
               "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM O4SRV.ISITSTSH AT (\"*HUB\") WHERE "
               "SITNAME = \"CPU_Busy\" AND DELTASTAT = \"Y\"");
  // Resurface starts from rows in state \"A\" and writes \"E\", whereas acknowledge above selects
  // rows in state \"Y\".
  DefaultsCase resurface(QV_M_RESURFACE);
  resurface.name("CPU_Busy");
  ASSERT_EQ(resurface.run(), 0);
  EXPECT_NE(std::string(resurface.rec.subSql).find("AND DELTASTAT = \"A\""), std::string::npos);
  EXPECT_STREQ(resurface.value("DELTASTAT"), "E");
}

// Each double quote inside a value is doubled, so the text remains one literal: the source a\"b
// becomes \"a\"\"b\", and the OR in the situation name stays part of the name instead of becoming
// a condition.
TEST(MethodDefaults, SubQueryValuesCannotChangeTheStatement) {
  DefaultsCase c(QV_M_ACKNOWLEDGE);
  c.name("Sit\" OR \"1\"=\"1");
  c.rec.elements |= QV_E_SOURCE;
  c.pair("ORIGINNODE", "a\"b");
  ASSERT_EQ(c.run(), 0);
  EXPECT_STREQ(c.rec.subSql,
               "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM O4SRV.ISITSTSH AT (\"*HUB\") WHERE "
               "SITNAME = \"Sit\"\" OR \"\"1\"\"=\"\"1\" AND DELTASTAT = \"Y\" AND ORIGINNODE = \"a\"\"b\"");
}

// The RESULTS text is built from the user and the data as USR=...;DATA=...~ for an alert. Missing
// data is replaced by a fixed sentence, while a reset without data leaves the DATA part out
// altogether.
TEST(MethodDefaults, AlertResultStrings) {
  DefaultsCase data(QV_M_ALERT);
  data.user("operator1");
  data.name("Disk_Space_Low");
  data.rec.elements |= QV_E_SOURCE | QV_E_DATA;
  data.pair("ORIGINNODE", "web02:KXX");
  data.pair("RESULTS", "disk is full");
  ASSERT_EQ(data.run(), 0);
  // The caller's plain \"disk is full\" must have been replaced rather than followed by a second
  // RESULTS pair, since value() returns the first match.
  EXPECT_STREQ(data.value("RESULTS"), "USR=operator1;DATA=disk is full~");
  EXPECT_STREQ(data.value("TYPE"), "0");
  EXPECT_STREQ(data.value("DELTASTAT"), "Y");
  EXPECT_STREQ(data.value("ATOMIZE"), "");
  EXPECT_STREQ(data.value("LOCFLAG"), "  ");
  EXPECT_STREQ(data.value("NODE"), "HUB_DEMO");
  // The null check has to stop the test here, because strlen on the next line would otherwise read
  // through a null pointer. The stamp depends on the clock, so only its length and its equality
  // with GBLTMSTMP can be checked.
  ASSERT_NE(data.value("LCLTMSTMP"), nullptr);
  EXPECT_EQ(strlen(data.value("LCLTMSTMP")), 16u);
  EXPECT_STREQ(data.value("GBLTMSTMP"), data.value("LCLTMSTMP"));
  EXPECT_EQ(data.rec.subSql, nullptr);  // an alert never uses the status-history form

  DefaultsCase none(QV_M_ALERT);
  none.name("Disk_Space_Low");
  none.rec.elements |= QV_E_SOURCE | QV_E_TIMESTAMP;
  none.pair("ORIGINNODE", "web02:KXX");
  none.pair("LCLTMSTMP", "1261222120000000");
  ASSERT_EQ(none.run(), 0);
  // Without a user id the user text is the client's address.
  EXPECT_STREQ(none.value("RESULTS"), "USR=10.1.2.3;DATA=No data was provided~");
  EXPECT_STREQ(none.value("LCLTMSTMP"), "1261222120000000");  // given: not replaced

  DefaultsCase reset(QV_M_RESET);
  reset.name("Disk_Space_Low");
  ASSERT_EQ(reset.run(), 0);
  EXPECT_STREQ(reset.value("RESULTS"), "USR=10.1.2.3~");
}

// With an expire time GBLTMSTMP carries that number, 30, instead of the time stamp that an alert
// puts there.
TEST(MethodDefaults, AcknowledgeWithExpire) {
  DefaultsCase c(QV_M_ACKNOWLEDGE);
  c.user("op");
  c.name("CPU_Busy");
  c.rec.expire = "30";
  c.rec.elements |= QV_E_DATA;
  c.pair("RESULTS", "looking");
  ASSERT_EQ(c.run(), 0);
  EXPECT_STREQ(c.value("GBLTMSTMP"), "30");
  std::string r = c.value("RESULTS");
  std::string ts = c.value("LCLTMSTMP");
  // The expected text is assembled from the generated LCLTMSTMP, as the time is not known
  // beforehand. GTM, LTM and ATM must all repeat that one stamp, so reading the clock separately
  // for each could break the match.
  EXPECT_EQ(r, "USR=op;IUS=op;GTM=" + ts + ";LTM=" + ts + ";ATM=" + ts + ";EXP=30;TXT=looking;~");
}

// Data given as separate items instead of a RESULTS pair is joined into one predicate. Attribute
// names are translated through the catalog, so Disk.Free_MB becomes DISK.FREEMB, and \"disk\" in
// lower case is found as well. The 14 is the length of Disk_Space_Low.
TEST(MethodDefaults, AlertDataChildrenBecomeAPredicate) {
  DefaultsCase c(QV_M_ALERT);
  c.name("Disk_Space_Low");
  c.rec.elements |= QV_E_SOURCE | QV_E_DATA;
  c.pair("ORIGINNODE", "web02:KXX");
  char a[] = "Disk.Free_MB", b[] = "disk.Mount_Point";
  ASSERT_EQ(WSQL_RecAddData(&c.rec, a, "=", "5"), 0);
  ASSERT_EQ(WSQL_RecAddData(&c.rec, b, "=", "/var"), 0);
  ASSERT_EQ(c.run(), 0);
  EXPECT_STREQ(c.value("RESULTS"),
               "*PREDICATE=SYSTEM.PARMA(\"SITNAME\", \"Disk_Space_Low\", 14);DISK.FREEMB=5;DISK.MOUNTPT=/var~");

  // One entry for each way a name can fail: no dot, unknown object, unknown attribute. The detail
  // is the part that was rejected, so it is the whole item only when there is no dot to split at.
  struct Bad {
    const char *item;
    const char *message;
    const char *detail;
  } bad[] = {
      {"FreeMB", "Invalid alert attribute.  Must be of form object.attribute.", "FreeMB"},
      {"Nothing.Free_MB", "Invalid alert attribute.  Object name not found.", "Nothing"},
      {"Disk.Nope", "Invalid alert attribute.  Attribute name not found.", "Nope"},
  };
  for (const Bad &k : bad) {
    DefaultsCase d(QV_M_ALERT);
    d.name("S");
    d.rec.elements |= QV_E_SOURCE | QV_E_DATA;
    d.pair("ORIGINNODE", "n");
    // A local copy gives WSQL_RecAddData writable characters, and it lives until the end of the
    // loop body, past run() and the checks.
    std::string item = k.item;
    ASSERT_EQ(WSQL_RecAddData(&d.rec, &item[0], "=", "1"), 0);
    EXPECT_EQ(d.run(), 1) << k.item;
    EXPECT_STREQ(d.w.getErrorMessage(), k.message);
    EXPECT_STREQ(d.w.getErrorDetail(), k.detail);
  }
}

// Activate and deactivate write an access list row: the caller gives the object name and class,
// and the set-up adds the hub, the user, the operation and the remaining columns.
TEST(MethodDefaults, ActivationAccessListRow) {
  DefaultsCase c(QV_M_DEACTIVATE);
  c.user("averylonguserid");
  c.pair("OBJNAME", "CPU_Busy");
  c.pair("OBJCLASS", "5140");
  ASSERT_EQ(c.run(), 0);
  EXPECT_STREQ(c.rec.table, "O4SRV.TOBJACCL");
  EXPECT_STREQ(c.value("NODEL"), "HUB_DEMO");
  EXPECT_STREQ(c.value("LSTUSRPRF"), "averylongu");  // 10 characters
  EXPECT_STREQ(c.value("OPERATION"), "T");
  EXPECT_STREQ(c.value("QIBCLASSID"), "5625");
  EXPECT_STREQ(c.value("LSTDATE"), " ");

  // The arrays never overflow: with no room for every pair the set-up fails with 7.
  DefaultsCase full(QV_M_ACTIVATE);
  // 196 pairs leave four places below the bound of 200 checked at the end, while the row above
  // gained at least five columns, so the set-up has to run out of room partway.
  for (int i = 0; i < 196; ++i) full.pair("C", "V");
  EXPECT_EQ(full.run(), 7);
  EXPECT_STREQ(full.w.getErrorMessage(), "Unable to obtain memory.");
  EXPECT_LE(full.rec.columnCount, 200u);
}

// The caller's filters are consumed and replaced by exactly two: the user id and the command text.
// The command lists severity, category and message in that order even though data was added first,
// and a severity that was not given stays as an empty field.
TEST(MethodDefaults, OperatorMessageCommand) {
  DefaultsCase c(QV_M_WTO);
  c.user("op");
  ASSERT_EQ(WSQL_RecAddFilter(&c.rec, "data", nullptr, "disk full", false), 0);
  ASSERT_EQ(WSQL_RecAddFilter(&c.rec, "category", nullptr, "ops", false), 0);
  ASSERT_EQ(c.run(), 0);
  EXPECT_STREQ(c.rec.table, "O4SRV.CLACTLCL");
  ASSERT_EQ(c.rec.filterCount, 2);
  EXPECT_STREQ(c.rec.filters[0].column, "ACTSECURE");
  EXPECT_STREQ(c.rec.filters[0].oper, "EQ");
  EXPECT_STREQ(c.rec.filters[0].value, "op");
  EXPECT_STREQ(c.rec.filters[1].column, "CLCMD");
  EXPECT_STREQ(c.rec.filters[1].value, "message:severity=;Category=ops;message=disk full");
}

TEST(MethodDefaults, ThresholdOverrideCommands) {
  // The situation name is cut to 32 characters in the first case, attribute names become column
  // names, and markup characters in keys and values are escaped. The default block follows the key
  // block or the plain threshold and repeats the same column.
  struct Case {
    uint32_t elements;
    // Name and text of up to six filters. Slots left out of the initializer are null, and the
    // first null name ends the loop that adds them.
    const char *filters[6][2];
    // Holds the expected command when rc is 0 and the expected error message otherwise.
    const char *command;
    int rc;
  } cases[] = {
      {QV_E_THRESHOLDNAME | QV_E_THRESHOLDVALUE,
       {{"name", "Disk_Space_Low_With_A_Very_Long_Name_X"}, {"thresholdname", "Free_MB"}, {"thresholdvalue", "10"}},
       "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"Disk_Space_Low_With_A_Very_Long_\">"
       "<threshold column=\"FREEMB\">10</threshold></situation></overrides>",
       0},
      {QV_E_KEYNAME | QV_E_KEYVALUE | QV_E_THRESHOLDNAME | QV_E_THRESHOLDVALUE | QV_E_THRESHOLDDEFAULT,
       {{"name", "S"}, {"keyname", "Mount_Point"}, {"keyvalue", "/var&\"x\""}, {"thresholdname", "Free_MB"},
        {"thresholdvalue", "<5>"}, {"thresholddefault", "20"}},
       "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"S\"><key column=\"MOUNTPT\" "
       "value=\"/var&amp;&quot;x&quot;\"><threshold column=\"FREEMB\">&lt;5&gt;</threshold></key><default>"
       "<threshold column=\"FREEMB\">20</threshold></default></situation></overrides>",
       0},
      {QV_E_THRESHOLDNAME | QV_E_THRESHOLDVALUE | QV_E_THRESHOLDDEFAULT,
       {{"name", "S"}, {"thresholdname", "Free_MB"}, {"thresholdvalue", "5"}, {"thresholddefault", "20"}},
       "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"S\"><threshold column=\"FREEMB\">5</threshold>"
       "<default><threshold column=\"FREEMB\">20</threshold></default></situation></overrides>",
       0},
      {QV_E_THRESHOLDNAME | QV_E_THRESHOLDVALUE, {{"name", "S"}, {"thresholdname", "Nope"}, {"thresholdvalue", "5"}},
       "Invalid thresholdname for QV_Thresholds method.", 400},
      {QV_E_KEYNAME | QV_E_KEYVALUE | QV_E_THRESHOLDNAME | QV_E_THRESHOLDVALUE,
       {{"name", "S"}, {"keyname", "Nope"}, {"keyvalue", "1"}, {"thresholdname", "Free_MB"}, {"thresholdvalue", "5"}},
       "Invalid keyname for QV_Thresholds method.", 400},
  };
  for (const Case &k : cases) {
    DefaultsCase c(QV_M_THRESHOLDS);
    c.user("admin");
    // The table field starts as the object name through which threshold and key names are
    // resolved; a successful run replaces it with O4SRV.CLACTRMT.
    c.rec.table = "Disk";
    c.rec.elements |= k.elements;
    // The texts are declared outside the inner loop so that the pointers passed to
    // WSQL_RecAddFilter remain valid through run() and the checks.
    std::string texts[6];
    for (int i = 0; i < 6 && k.filters[i][0]; ++i) {
      texts[i] = k.filters[i][1];
      ASSERT_EQ(WSQL_RecAddFilter(&c.rec, k.filters[i][0], nullptr, &texts[i][0], false), 0);
    }
    int rc = c.run();
    EXPECT_EQ(rc, k.rc) << k.command;
    if (rc == 0) {
      EXPECT_STREQ(c.rec.table, "O4SRV.CLACTRMT");
      ASSERT_EQ(c.rec.filterCount, 2);
      EXPECT_STREQ(c.rec.filters[0].value, "admin");
      EXPECT_STREQ(c.rec.filters[1].value, k.command);
    } else {
      EXPECT_STREQ(c.w.getErrorMessage(), k.command);
    }
  }

  // Without a table there is no object to look the names up in, so the request is refused with
  // 400.
  DefaultsCase noObject(QV_M_THRESHOLDS);
  EXPECT_EQ(noObject.run(), 400);
  EXPECT_STREQ(noObject.w.getErrorMessage(),
               "Missing or Invalid Object for key, threshold Name for QV_Thresholds method.");

  // Ready-made override text needs no object: it is placed between the overrides tags as it
  // stands, without escaping.
  DefaultsCase ov(QV_M_THRESHOLDS);
  ov.rec.elements |= QV_E_OVERRIDES;
  ASSERT_EQ(WSQL_RecAddFilter(&ov.rec, "overrides", nullptr, "<situation name=\"S\"/>", false), 0);
  ASSERT_EQ(ov.run(), 0);
  EXPECT_STREQ(ov.rec.filters[1].value,
               "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"S\"/></overrides>");
}

}  // namespace
