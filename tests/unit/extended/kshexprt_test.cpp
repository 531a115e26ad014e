// The export request's files: the metafile and the snapshot record to the byte, the file name's
// date/time expansion, and the warehouse loader's reading of the metafile.
#include "server/extended/kshexprt.h"

#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/ksh_warehouse.h"

namespace {

// Checks the fixed layouts the export request produces and that the warehouse parser reads the
// same metafile. The record is examined by byte offset, and file names go through
// parseDateTimeVariable first, whose result expandFilename needs. localTime turns wall-clock
// fields into a time_t in the process's own time zone, so the expected date texts do not depend on
// where the tests run.
time_t localTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so March 2007 is stored as 107 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime decide whether daylight saving applies; a fixed 0 could move the
  // result by an hour in summer.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

TEST(ExportRecord, MetafileIsThe80BytesOfTheLayout) {
  std::string meta = WSQL_ExportRequest::metafileText();
  EXPECT_EQ(meta.size(), 80u);
  // Each offset is the sum of the lengths before it: 0, 16, 32, and 32 + 32000 gives the record
  // size of 32032 tested below.
  EXPECT_EQ(meta, "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)");
  std::string table;
  std::vector<KSH_WarehouseColumn> cols;
  ASSERT_EQ(KSH_WarehouseParseMeta(meta, &table, &cols), KSH_WH_OK);
  // The part before the dot becomes the table and is dropped from the column names; WRITETIME has
  // no such part and is still accepted.
  EXPECT_EQ(table, "SNAPSHOT");
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0].name, "USERID");
  EXPECT_EQ(cols[1].name, "WRITETIME");
  EXPECT_EQ(cols[1].offset, 16u);
  EXPECT_EQ(cols[2].length, 32000u);
}

TEST(ExportRecord, MalformedMetafilesAreRefused) {
  // In order: empty text, no table name, two different tables, a type other than char, a bad
  // character in a name, zero length, a missing bracket and an offset that is no number.
  for (const char *m : {"", "USERID(char,0,16)", "T.A(char,0,16)\tU.B(char,16,16)", "T.A(int,0,4)",
                        "T.A;DROP(char,0,4)", "T.A(char,0,0)", "T.A(char,0,16", "T.A(char,x,16)"}) {
    std::string table;
    std::vector<KSH_WarehouseColumn> cols;
    EXPECT_EQ(KSH_WarehouseParseMeta(m, &table, &cols), KSH_WH_BADMETA) << m;
  }
}

TEST(ExportRecord, RecordIsLaidOutToTheByte) {
  time_t t = localTime(2007, 3, 9, 14, 5, 7);
  struct Case {
    const char *user;
    std::string doc;
    std::string userField;
    std::string docField;
  } cases[] = {
      {"sysadmin", "<A/>", "sysadmin        ", "<A/>"},
      {"", "", std::string(16, ' '), ""},
      {"a-user-id-longer-than-16", "x", "a-user-id-longer", "x"},
      {"u", std::string(32005, 'd'), "u" + std::string(15, ' '), std::string(32000, 'd')},
      // A cut never splits a character: the two-byte "é" that would straddle the end is left out.
      {"u", std::string(31999, 'd') + "\xc3\xa9tail", "u" + std::string(15, ' '), std::string(31999, 'd')},
  };
  for (const Case &c : cases) {
    std::string rec = WSQL_ExportRequest::buildRecord(c.user, t, c.doc.data(), c.doc.size());
    // The size stays the same for an empty and for an oversized document: 16 + 16 + 32000.
    ASSERT_EQ(rec.size(), 32032u);
    EXPECT_EQ(rec.substr(0, 16), c.userField);
    // 107 is 2007 less 1900, followed by 03, 09, 14, 05, 07 and three zeros.
    EXPECT_EQ(rec.substr(16, 16), "1070309140507000");
    EXPECT_EQ(rec.substr(32, c.docField.size()), c.docField);
    // From the end of the document text only blanks may follow. In the split-character case that
    // is the single byte at 32031.
    EXPECT_EQ(rec.find_first_not_of(' ', 32 + c.docField.size()), std::string::npos);
  }
}

TEST(ExportRecord, FileNameDateVariableIsExpanded) {
  time_t t = localTime(2007, 3, 9, 14, 5, 7);
  // Only the first variable of a name is expanded, so $hhmmss$ stays as written in the second
  // case.
  struct Case {
    const char *name;
    const char *expanded;
  } cases[] = {
      {"exp_$yymodd$.xml", "exp_070309.xml"},
      {"$yymmdd$-$hhmmss$", "070309-$hhmmss$"},
      {"plain.xml", "plain.xml"},
      {"t$hhmiss$", "t140507"},
  };
  for (const Case &c : cases) {
    dateTimeVariableParms parms{};
    int rc = parseDateTimeVariable(c.name, &parms);
    ASSERT_TRUE(rc == 0 || rc == 5) << c.name;
    std::string out;
    ASSERT_EQ(WSQL_ExportRequest::expandFilename(c.name, &parms, t, &out), 0) << c.name;
    EXPECT_EQ(out, c.expanded);
  }
  dateTimeVariableParms parms{};
  std::string tooLong(300, 'x');
  // The name is not parsed here, so the start is set by hand; the call must return 7 for its 300
  // characters.
  parms.start = -1;
  std::string out;
  EXPECT_EQ(WSQL_ExportRequest::expandFilename(tooLong.c_str(), &parms, t, &out), 7);
}

}  // namespace
