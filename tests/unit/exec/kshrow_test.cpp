/*
 * Tests how one result row of the hub becomes XML or JSON text. A hand-built Row supplies the
 * column descriptions and raw values; the fixtures pass it through a fresh request, which first
 * matches the columns to catalog attributes in cacheAttributes() and then writes the row into a
 * FakeWriter's buffer. The cases cover scaling, enumerations, trimming, escaping, nested results,
 * time stamps and routing nodes, and random bytes check that the output stays whole. Expected
 * texts are compared exactly, so line breaks and blanks count.
 */
#include "server/exec/kshrow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/kshrc.h"
#include "server/request/kshhttp.h"
#include "unit/exec/reqfixture.h"

namespace {

// A result description built by hand: one row at a time.
class Row {
 public:
  struct Col {
    const char *name;
    int16_t type;
    int16_t cap;
  };
  // Room for a 16-byte header and 80 bytes per column, for at least one column: two columns take
  // 16 + 160 = 176 bytes.
  explicit Row(std::vector<Col> cols) : mem_(16 + 80 * (cols.empty() ? 1 : cols.size())), data_(cols.size()) {
    da()->sqln = da()->sqld = static_cast<int16_t>(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      sqlvar &v = da()->sqlvar[i];
      v.sqltype = cols[i].type;
      v.capacity = cols[i].cap;
      data_[i].assign(static_cast<size_t>(cols[i].cap) + 1, 0);
      // The pointer stays good because data_ gets its final size in the constructor. A copied Row
      // would still point into the buffers of the first one, so rows are passed by reference.
      v.sqldata = data_[i].data();
      v.namelen = static_cast<int16_t>(strlen(cols[i].name));
      memcpy(v.name, cols[i].name, v.namelen);
    }
  }
  sqlda *da() { return reinterpret_cast<sqlda *>(mem_.data()); }
  // Fills the field as the hub would: cut to the capacity and padded with blanks. The varying
  // types 448 and 1018 get the text's own length, the others the whole capacity, so "plain" in a
  // 64-byte field of type 452 has length 64.
  void text(int i, const std::string &t) {
    sqlvar &v = da()->sqlvar[i];
    memset(v.sqldata, ' ', v.capacity);
    memcpy(v.sqldata, t.data(), t.size() < static_cast<size_t>(v.capacity) ? t.size() : v.capacity);
    v.sqllen = (v.sqltype == 448 || v.sqltype == 1018) ? static_cast<int16_t>(t.size()) : v.capacity;
  }
  // Sets bytes and length independently, so a test can claim a length beyond the capacity. Bytes
  // after the given ones keep their earlier content.
  void raw(int i, const std::string &t, int16_t len) {
    sqlvar &v = da()->sqlvar[i];
    memcpy(v.sqldata, t.data(), t.size() < static_cast<size_t>(v.capacity) ? t.size() : v.capacity);
    v.sqllen = len;
  }
  void integer(int i, int value) {
    std::string b(4, '\0');
    // Stores the highest byte first, the order getInt() reads: 455 becomes 00 00 01 C7.
    for (int k = 0; k < 4; ++k) b[k] = static_cast<char>((static_cast<uint32_t>(value) >> (24 - 8 * k)) & 0xFF);
    raw(i, b, 4);
  }

 private:
  std::vector<char> mem_;
  std::vector<std::vector<char>> data_;
};

}  // namespace

class RowWriter : public RequestTest {
 protected:
  // Writes the row for table through a fresh request; returns the ROW text.
  std::string write(const char *table, Row &row, bool parse = false, const char *sql = nullptr) {
    WSQL_ClearRequestRecord(&rec);
    rec.table = table;
    rec.sql = sql;
    rec.parseResults = parse ? 1 : 0;
    // Declared before the request, so it is destroyed after it and the request never outlives its
    // writer.
    FakeWriter w;
    WSQL_Request req(hub.get(), &w);
    EXPECT_EQ(req.InitReq(&rec, "start"), 0);
    // Has to come before writeRow(): it finds the attribute for each column, from which the
    // element names and formats are taken.
    req.cacheAttributes(row.da());
    EXPECT_EQ(req.writeRow(row.da()), 0);
    // Copied into a string because the buffer goes away with the local writer.
    std::string out = w.getBuffer()->text();
    req.Done(0);
    return out;
  }
};

TEST_F(RowWriter, NumbersScalesAndEnumerations) {
  struct Case {
    int freepct, status;
    const char *pct, *stat;
  } cases[] = {
      {455, 0, "45.5", "Normal"},   {-5, 1, "-0.5", "Warning"}, {0, 2, "0.0", "Critical"},
      {7, 9, "0.7", "9"},           {INT_MIN, -1, "-214748364.8", "-1"}, {INT_MAX, 2, "214748364.7", "Critical"},
  };
  // FREEPCT has one decimal: 455 gives 45.5, and -5 must keep its sign although its whole part is
  // 0. INT_MIN has no positive counterpart in 32 bits, so negating it as an int would overflow.
  // STATUS values 0 to 2 become words; 9 and -1 stay numbers.
  for (const Case &c : cases) {
    Row row({{"FREEPCT", 496, 4}, {"STATUS", 496, 4}});
    row.integer(0, c.freepct);
    row.integer(1, c.status);
    EXPECT_EQ(write("KXX.DISK", row), std::string("<ROW>\n<Free_Percent dt=\"number\">") + c.pct +
                                          "</Free_Percent>\n<Status dt=\"number\">" + c.stat + "</Status>\n</ROW>\n");
  }
}

TEST_F(RowWriter, TwoDecimalScaleOfAnInteger) {
  WSQL_Table *t = WSQL_CatalogPtr->GetTable("KXX.SCRATCH");
  ASSERT_NE(t, nullptr);
  // The table belongs to the shared catalog, so the column is added only when no earlier test has
  // done so.
  if (!t->GetColumn("AMOUNT")) {
    ASSERT_EQ(t->AppendColumn(TestColumn("AMOUNT", "Amount", 496, 2)), 0);
  }
  Row row({{"AMOUNT", 496, 4}});
  row.integer(0, 12345);
  // The column was made with a scale of 2, so 12345 is written as 123.45.
  EXPECT_EQ(write("KXX.SCRATCH", row), "<ROW>\n<Amount dt=\"number\">123.45</Amount>\n</ROW>\n");
}

TEST_F(RowWriter, ResultColumnLearntByManyRequestsAtOnceIsAddedOnce) {
  auto *shared = new WSQL_Table("KXX.LEARNT", "KXX.LEARNT", WSQL_DYNAMIC_OBJECT_FILE);
  shared->setDynamic(true);
  (void)shared->AppendColumn(TestColumn("ID", "ID", 496));
  // Getting the same pointer back shows that the catalog took this table and did not already hold
  // one of that name.
  ASSERT_EQ(WSQL_CatalogPtr->AddOrFindTable(shared), shared);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([this, &ready] {
      WSQL_Request_t record;
      WSQL_ClearRequestRecord(&record);
      record.table = "KXX.LEARNT";
      FakeWriter w;
      WSQL_Request req(hub.get(), &w);
      EXPECT_EQ(req.InitReq(&record, "start"), 0);
      Row row({{"ID", 496, 4}, {"NEWCOL", 452, 8}});
      // A simple barrier: each thread spins until all 16 have arrived, so that the
      // cacheAttributes() calls overlap as much as possible.
      ++ready;
      while (ready.load() < 16) std::this_thread::yield();
      req.cacheAttributes(row.da());
      req.Done(0);
    });
  for (std::thread &t : threads) t.join();
  int named = 0;
  LinkedListIter it(shared->Columns());
  while (auto *c = static_cast<WSQL_Column *>(it.Next())) named += std::strcmp(c->ColName(), "NEWCOL") == 0;
  // All 16 requests met NEWCOL as an unknown column of a dynamic table, but only one of them may
  // add it.
  EXPECT_EQ(named, 1);
}

TEST_F(RowWriter, CharacterDataTrimmedAndCdataWhenNeeded) {
  struct Case {
    const char *value, *written;
  } cases[] = {
      {"plain   ", "plain"},
      {"a<b   ", "<![CDATA[a<b]]>"},
      {"Tom & \"Jerry\"", "<![CDATA[Tom & \"Jerry\"]]>"},
      {"x]]>y<", "<![CDATA[x]]]]><![CDATA[>y<]]>"},
      {"bell\x07here", "<![CDATA[bell here]]>"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  // Trailing blanks are padding and go. Markup characters put the value in CDATA, where "]]>" is
  // split over two sections because it would end the first. The control character 07 becomes a
  // blank, while tab, newline and UTF-8 bytes pass unchanged.
  for (const Case &c : cases) {
    Row row({{"MOUNTPT", 452, 64}});
    row.text(0, c.value);
    EXPECT_EQ(write("KXX.DISK", row), std::string("<ROW>\n<Mount_Point>") + c.written + "</Mount_Point>\n</ROW>\n")
        << c.value;
  }
}

TEST_F(RowWriter, BinaryHexAndOverlongVarchar) {
  Row row({{"FLAGS", 1008, 2}, {"NOTE", 448, 8}});
  // The length is given explicitly because the first byte is zero and would end a C string at
  // once.
  row.raw(0, std::string("\x00\x1f", 2), 2);
  row.raw(1, "abc", 12);  // longer than its capacity: written empty
  // With raw SQL, the column's own name becomes the element name. The bytes 00 1f are written as
  // 1f: the leading zero byte is dropped.
  std::string out = write("KXX.DISK", row, false, "SELECT FLAGS, NOTE FROM KXX.DISK");
  EXPECT_EQ(out, "<ROW>\n<FLAGS>1f</FLAGS>\n<NOTE></NOTE>\n</ROW>\n");
}

TEST_F(RowWriter, UnknownColumnOfACatalogTableUsesThePlaceholder) {
  Row row({{"NOSUCH", 452, 8}});
  row.text(0, "v");
  // Without raw SQL, a column that the catalog lacks keeps its value but is written under the name
  // UNKNOWN.
  EXPECT_EQ(write("KXX.DISK", row), "<ROW>\n<UNKNOWN>v</UNKNOWN>\n</ROW>\n");
  // KXX.DISK is not dynamic, so meeting an unknown result column must not change the shared table.
  EXPECT_EQ(WSQL_CatalogPtr->GetTable("KXX.DISK")->GetColumn("NOSUCH"), nullptr);
}

TEST_F(RowWriter, ResultsExpandIntoTables) {
  Row row({{"RESULTS", 452, 200}});
  // Two rows of a table the catalog knows by its unqualified name, then an unknown table.
  row.text(0, std::string("*PREDICATE=FREEMB < 10;DISK.MOUNTPT=/a;DISK.FREEMB=5;~DISK.MOUNTPT=/b;~NOPE.X=1;~") + "\x01");
  sqlvar &v = row.da()->sqlvar[0];
  // text() set the length to the full 200 bytes. Here it is cut to the string plus the one end
  // byte, so that the padding is not parsed as data.
  v.sqllen = static_cast<int16_t>(strlen("*PREDICATE=FREEMB < 10;DISK.MOUNTPT=/a;DISK.FREEMB=5;~DISK.MOUNTPT=/b;~NOPE.X=1;~") + 1);
  // parse is true, which makes the writer expand the column: each "name=value;" becomes an element
  // and each "~" ends a row.
  std::string out = write("O4SRV.TSITSTSH", row, true);
  EXPECT_EQ(out,
            "<ROW>\n<Results><PREDICATE>FREEMB &lt; 10</PREDICATE>\n"
            "<TABLE name=\"KXX.DISK\">\n<OBJECT>Disk</OBJECT>\n<DATA>\n<ROW>\n"
            "<Mount_Point>/a</Mount_Point><Free_MB>5</Free_MB></ROW>\n"
            "<ROW>\n<Mount_Point>/b</Mount_Point></ROW>\n"
            // the third row opens, then its unknown table closes the element
            "<ROW>\n</ROW>\n</DATA>\n</TABLE>\n</Results>\n</ROW>\n");
}

TEST_F(RowWriter, MalformedResultsStopWithWhatWasWritten) {
  WSQL_ClearRequestRecord(&rec);
  rec.table = "O4SRV.TSITSTSH";
  FakeWriter w;
  WSQL_Request req(hub.get(), &w);
  ASSERT_EQ(req.InitReq(&rec, "start"), 0);
  // In order: no semicolon after the predicate, no equals sign, a column without its table, and a
  // last value without its semicolon.
  const char *bad[] = {"*PREDICATE=x no semicolon", "NOEQUALS;", "UNQUALIFIED=1;", "DISK.MOUNTPT=/a"};
  for (const char *b : bad) {
    // One extra byte follows the text, in the place where the test above has its end byte.
    std::string v = std::string(b) + "!";
    EXPECT_EQ(req.writeResultColumn(v.data(), static_cast<int>(v.size())), KSH_FAILED) << b;
  }
  // A single byte leaves no text to expand, which counts as success and not as malformed.
  EXPECT_EQ(req.writeResultColumn("x", 1), 0);
  req.Done(0);
}

TEST_F(RowWriter, SysTablesRowsGetTheAttributeGroupAsTitle) {
  Row row({{"APPL_NAME", 452, 8}, {"TABL_NAME", 452, 12}});
  row.text(0, "KXX");
  row.text(1, "DISK");
  EXPECT_EQ(write("SYSTEM.SYSTABLES", row),
            "<ROW>\n<Application>KXX</Application>\n<Table>DISK</Table>\n<Title>Disk</Title></ROW>\n");
  // The title comes from looking up application and table together in the catalog. KXX.NOSUCH is
  // not there, so the element is left out rather than written empty.
  row.text(1, "NOSUCH");
  EXPECT_EQ(write("SYSTEM.SYSTABLES", row), "<ROW>\n<Application>KXX</Application>\n<Table>NOSUCH</Table>\n</ROW>\n");
}

TEST(RowHelpers, GetIntReadsBigEndianWidths) {
  // Values are sign-extended from their own width, so the single byte ff is -1.
  EXPECT_EQ(WSQL_Request::getInt("\xff", 1), -1);
  EXPECT_EQ(WSQL_Request::getInt("\x01\x02", 2), 258);
  EXPECT_EQ(WSQL_Request::getInt("\xff\xff\xff\xfe", 4), -2);
  // Width 3 is not supported and gives 0, whatever the bytes are.
  EXPECT_EQ(WSQL_Request::getInt("\x01\x02\x03", 3), 0);
  EXPECT_TRUE(WSQL_IsXmlName("System_Name"));
  // A name may not start with a digit, nor hold blanks or markup, since it is written into a tag
  // as it stands.
  EXPECT_FALSE(WSQL_IsXmlName("1abc"));
  EXPECT_FALSE(WSQL_IsXmlName("a b"));
  EXPECT_FALSE(WSQL_IsXmlName("x><script"));
}

TEST_F(RowWriter, RandomBytesNeverOverrunTheRowReservation) {
  // Every byte value, worst-case escapes and "]]>" runs, in every column type the writer knows.
  Row row({{"MOUNTPT", 452, 64}, {"CMDLINE", 1022, 64}, {"NOTE", 448, 64}, {"WIDE", 1018, 64}, {"BIN", 1008, 64},
           {"FREEMB", 496, 4}, {"STATUS", 496, 4}});
  // A fixed seed makes each run produce the same rows, so a failing round can be repeated.
  unsigned seed = 12345;
  // Unsigned arithmetic wraps by definition. The shift keeps the upper 16 bits, so next() returns
  // 0 to 65535.
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  const char *pieces[] = {"]]>", "\"", "&", "<", ">", "'", "\x01", "\0"};
  for (int round = 0; round < 300; ++round) {
    for (int c = 0; c < 5; ++c) {
      std::string v;
      while (v.size() < 64) {
        unsigned k = next() % 8;
        // Piece 7 is a single zero byte, for which strlen would give 0, so its length is set by
        // hand.
        if (next() % 2) v += std::string(pieces[k], k == 7 ? 1 : strlen(pieces[k]));
        else v += static_cast<char>(next() & 0xFF);
      }
      // The loop leaves at least 64 bytes, so this always cuts, to a length from 0 to 64; that
      // also tests empty values and pieces cut in half.
      v.resize(next() % 65);
      row.raw(c, v, static_cast<int16_t>(v.size()));
    }
    row.integer(5, static_cast<int>(next() * 7919u));
    row.integer(6, static_cast<int>(next() % 4));
    std::string out = write("KXX.DISK", row, false, "SELECT * FROM KXX.DISK");
    ASSERT_EQ(out.rfind("<ROW>\n", 0), 0u);
    // The last "</ROW>\n" must be the final 7 characters. A zero byte written into the row would
    // end the copied text early and fail here as well.
    ASSERT_EQ(out.size() - out.rfind("</ROW>\n"), 7u);
    ASSERT_EQ(out.find('\0'), std::string::npos);
  }
}

TEST_F(RowWriter, NodeStatusRowsOfRawSqlShowTheRoutingNodeOfTheirThroughNode) {
  // Each entry gives name, through-node and online flag. web01:KXX goes through REMOTE_EAST, which
  // itself goes through HUB_GATE.
  nodes.nodes["web01:KXX"] = {"web01:KXX", "REMOTE_EAST", 'Y'};
  nodes.nodes["REMOTE_EAST"] = {"REMOTE_EAST", "HUB_GATE", 'Y'};
  Row row({{"NODE", 452, 32}, {"THRUNODE", 452, 32}});
  row.text(0, "web01:KXX");
  row.text(1, "REMOTE_EAST");
  const char *sql = "SELECT NODE, THRUNODE FROM O4SRV.INODESTS";
  // The hub's value REMOTE_EAST is replaced by that node's own through-node, HUB_GATE. This
  // happens for raw SQL only, as the last check of this test shows.
  EXPECT_EQ(write("O4SRV.INODESTS", row, false, sql),
            "<ROW>\n<Node>web01:KXX</Node>\n<Thru_Node>HUB_GATE</Thru_Node>\n</ROW>\n");
  // The hub's own node id, and nodes that are their own through-node, stay as they are.
  row.text(1, "HUBNODE");
  EXPECT_EQ(write("O4SRV.INODESTS", row, false, sql),
            "<ROW>\n<Node>web01:KXX</Node>\n<Thru_Node>HUBNODE</Thru_Node>\n</ROW>\n");
  row.text(1, "web01:KXX");
  nodes.nodes["web01:KXX"] = {"web01:KXX", "web01:KXX", 'Y'};
  EXPECT_EQ(write("O4SRV.INODESTS", row, false, sql),
            "<ROW>\n<Node>web01:KXX</Node>\n<Thru_Node>web01:KXX</Thru_Node>\n</ROW>\n");
  // A generated query of the catalog table writes values as the hub gave them.
  row.text(1, "REMOTE_EAST");
  EXPECT_EQ(write("O4SRV.INODESTS", row),
            "<ROW>\n<Node>web01:KXX</Node>\n<Thru_Node>REMOTE_EAST</Thru_Node>\n</ROW>\n");
}

// ---- JSON rows ----

class JsonRowWriter : public RowWriter {
 protected:
  // The JSON counterpart of write(), with the same order of calls: cacheAttributes() before the
  // row is written, and the text copied before the writer goes away.
  std::string writeJson(const char *table, Row &row, const char *sql = nullptr) {
    WSQL_ClearRequestRecord(&rec);
    rec.table = table;
    rec.sql = sql;
    FakeWriter w;
    WSQL_Request req(hub.get(), &w);
    EXPECT_EQ(req.InitReq(&rec, "start"), 0);
    req.cacheAttributes(row.da());
    EXPECT_EQ(req.writeRowJson(row.da()), 0);
    std::string out = w.getBuffer()->text();
    req.Done(0);
    return out;
  }
};

TEST_F(JsonRowWriter, NumbersEnumerationsAndText) {
  struct Case {
    int freepct, status;
    const char *mount;
    const char *expect;
  } cases[] = {
      {455, 0, "/var  ", "{\"Free_Percent\":45.5,\"Status\":\"Normal\",\"Mount_Point\":\"/var\"}"},
      // An unknown enumeration value stays a number.
      {-5, 9, "say \"hi\" \\ \x01", "{\"Free_Percent\":-0.5,\"Status\":9,\"Mount_Point\":\"say \\\"hi\\\" \\\\ \\u0001\"}"},
      {0, 2, "caf\xe9", "{\"Free_Percent\":0.0,\"Status\":\"Critical\",\"Mount_Point\":\"caf\xef\xbf\xbd\"}"},
  };
  for (const Case &c : cases) {
    Row row({{"FREEPCT", 496, 4}, {"STATUS", 496, 4}, {"MOUNTPT", 452, 64}});
    row.integer(0, c.freepct);
    row.integer(1, c.status);
    row.text(2, c.mount);
    EXPECT_EQ(writeJson("KXX.DISK", row), c.expect) << c.mount;
  }
}

TEST_F(JsonRowWriter, HubTimeStampsGetAnIsoTwin) {
  WSQL_Table *t = WSQL_CatalogPtr->GetTable("KXX.SCRATCH");
  ASSERT_NE(t, nullptr);
  if (!t->GetColumn("TIMESTAMP")) {
    ASSERT_EQ(t->AppendColumn(TestColumn("TIMESTAMP", "Timestamp", 452)), 0);
  }
  struct Case {
    const char *stamp;
    const char *expect;
  } cases[] = {
      {"1261222235500123", "{\"Timestamp\":\"1261222235500123\",\"Timestamp_ISO8601\":\"2026-12-22T23:55:00.123\"}"},
      {"0991231235959000", "{\"Timestamp\":\"0991231235959000\",\"Timestamp_ISO8601\":\"1999-12-31T23:59:59.000\"}"},
      // Not a time stamp: no twin.
      {"not a stamp", "{\"Timestamp\":\"not a stamp\"}"},
  };
  // The first digit counts centuries from 1900: 126 is 2026 and 099 is 1999. After it come month,
  // day, hour, minute, second and three digits of milliseconds. A value that does not parse is
  // written without the second member.
  for (const Case &c : cases) {
    Row row({{"TIMESTAMP", 452, 16}});
    row.text(0, c.stamp);
    EXPECT_EQ(writeJson("KXX.SCRATCH", row), c.expect) << c.stamp;
  }
}

TEST_F(JsonRowWriter, RandomBytesStayWithinTheReservationAndGiveCleanText) {
  Row row({{"MOUNTPT", 452, 64}, {"CMDLINE", 1022, 64}, {"NOTE", 448, 64}, {"WIDE", 1018, 64}, {"BIN", 1008, 64},
           {"FREEMB", 496, 4}, {"TIMESTAMP", 452, 16}});
  unsigned seed = 777;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 300; ++round) {
    for (int c = 0; c < 5; ++c) {
      std::string v;
      while (v.size() < 64) v += static_cast<char>(next() & 0xFF);
      v.resize(next() % 65);
      row.raw(c, v, static_cast<int16_t>(v.size()));
    }
    row.integer(5, static_cast<int>(next() * 7919u));
    // This stamp is valid in every round, so the extra ISO member also takes its share of the
    // reserved space.
    row.text(6, "1261222235500000");
    std::string out = writeJson("KXX.DISK", row, "SELECT * FROM KXX.DISK");
    ASSERT_EQ(out.front(), '{');
    ASSERT_EQ(out.back(), '}');
    // Read as unsigned char so that UTF-8 bytes from 80 up are not negative and do not fail the
    // comparison.
    for (unsigned char ch : out) ASSERT_GE(ch, 0x20) << round;  // control characters are escaped
  }
}

TEST(RowHelpers, HubTimeStampsInIso8601) {
  struct Case {
    const char *stamp;
    const char *iso;  // "" when refused
  } cases[] = {
      {"1261222235500000", "2026-12-22T23:55:00.000"}, {"0991231235959999", "1999-12-31T23:59:59.999"},
      {"1240229000000000", "2024-02-29T00:00:00.000"}, {"1230229000000000", ""},
      {"1001301000000000", ""},                        {"1261222245500000", ""},
      {"126122223550000", ""},                          {"12612222355000a0", ""},
  };
  // 29 February passes in 2024 but not in 2023. Month 13, hour 24, a text of 15 characters and a
  // letter among the digits are refused as well.
  for (const Case &c : cases) {
    char out[32];
    size_t n = WSQL_HubTimeToIso(c.stamp, strlen(c.stamp), out, sizeof out);
    // A refused stamp has length 0, so the comparison is with an empty string and out is not read.
    EXPECT_EQ(std::string(out, n), c.iso) << c.stamp;
  }
  EXPECT_TRUE(WSQL_IsHubTimeColumn("TIMESTAMP"));
  // Upper and lower case are treated alike.
  EXPECT_TRUE(WSQL_IsHubTimeColumn("lcltmstmp"));
  EXPECT_TRUE(WSQL_IsHubTimeColumn("XYZTMSTMP"));
  // The ending counts only when something stands before it: XYZTMSTMP is accepted, TMSTMP alone is
  // not.
  EXPECT_FALSE(WSQL_IsHubTimeColumn("TMSTMP"));
  EXPECT_FALSE(WSQL_IsHubTimeColumn("MOUNTPT"));
}
