// String, date/time-variable and time-stamp utilities.
#include "common/kshutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Builds the time from local calendar fields, so the expected texts hold in any time zone. tm
// counts years from 1900 and months from 0, and -1 lets mktime work out daylight saving time.
time_t localTime(int year, int mon, int day, int hour, int min, int sec) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Reduces a comparison result to -1, 0 or 1, so that the table does not depend on its size.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST(UtilCompare, CaseInsensitiveTable) {
  struct Case {
    // A null string compares like an empty one on either side.
    const char *a, *b;
    int sign;
  } cases[] = {
      {"abc", "ABC", 0}, {"ab", "abc", -1}, {"abc", "ab", 1},  {"", "", 0},     {"START", "start", 0},
      {"b", "A", 1},     {"Test", "test", 0}, {nullptr, "", 0}, {"x", nullptr, 1}, {"a_", "A_", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sign(WSQL_CaseCompare(c.a, c.b)), c.sign) << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
  // At index 2 the terminator 0 meets 'C', which is 67, so the result is -67.
  EXPECT_EQ(WSQL_CaseCompare("ab", "abc"), -'C');  // the difference of the upper-cased pair
  EXPECT_EQ(WSQL_NCaseCompare("abcX", "ABCy", 3), 0);
  EXPECT_NE(WSQL_NCaseCompare("abcX", "ABCy", 4), 0);
  // A limit beyond both strings stops at their terminators; a limit of 0 compares nothing and
  // reports equality.
  EXPECT_EQ(WSQL_NCaseCompare("ab", "AB", 10), 0);
  EXPECT_LT(WSQL_NCaseCompare("ab", "abc", 10), 0);
  EXPECT_EQ(WSQL_NCaseCompare("x", "y", 0), 0);
}

TEST(UtilStrings, StrdupCopiesWholeOrPrefix) {
  EXPECT_EQ(WSQL_Strdup(nullptr), nullptr);
  struct Case {
    const char *s;
    // Length 0 means the whole string, and a length beyond the end stops at the terminator.
    size_t len;
    const char *want;
  } cases[] = {{"hello", 0, "hello"}, {"hello", 3, "hel"}, {"hi", 10, "hi"}, {"", 0, ""}};
  for (const Case &c : cases) {
    char *p = WSQL_Strdup(c.s, c.len);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, c.want);
    std::free(p);
  }
}

TEST(UtilStrings, CopyUnpadTable) {
  struct Case {
    const char *src;
    // Length 0 again means the whole source. With 4, "ab   xyz" is first cut to "ab  " and then
    // loses its blanks; tabs and leading blanks stay.
    size_t len;
    const char *want;
  } cases[] = {
      {"abc   ", 0, "abc"}, {"     ", 0, ""},       {"", 0, ""},     {"a b  c", 0, "a b  c"},
      {"ab   xyz", 4, "ab"}, {"abc ", 100, "abc"}, {"  lead", 0, "  lead"}, {"tab\t", 0, "tab\t"},
  };
  for (const Case &c : cases) {
    char dst[64];
    // Filled with a letter so that a missing terminator would show up in the comparison.
    std::memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(WSQL_CopyUnpad(dst, c.src, c.len), dst);
    EXPECT_STREQ(dst, c.want) << c.src;
    std::string inPlace(c.src);
    // A null destination makes the routine work in the source buffer and return it.
    char *r = WSQL_CopyUnpad(nullptr, &inPlace[0], c.len);
    EXPECT_EQ(r, &inPlace[0]);
    EXPECT_STREQ(r, c.want) << c.src;
  }
}

TEST(UtilDateTime, ParseTable) {
  // Codes stand for the letter pairs: yy 1, mo 2, dd 3, hh 4, mi 5, ss 6, and 0 for an unknown
  // pair. "mm" is the month after yy and the minute after hh, and is refused elsewhere. start is
  // the offset of the first dollar sign and end is one past the second, so "$hhmm$" gives 0 and 6.
  // No more than six codes are kept.
  struct Case {
    const char *text;
    int rc;
    int count;
    const char *codes;  // digits
    int start, end;
  } cases[] = {
      {"exp_$yymoddhhmiss$.xml", 0, 6, "123456", 4, 18},
      {"$hhmm$", 0, 2, "45", 0, 6},
      {"$yymm$", 0, 2, "12", 0, 6},
      {"$YYMoDD$", 0, 3, "123", 0, 8},
      {"$mmdd$", 6, 0, "", -1, 0},
      {"$ddmm$", 6, 0, "", -1, 0},
      {"no variable", 5, 0, "", -1, 0},
      {"only $ one", 5, 0, "", -1, 0},
      {"$yyx$", 6, 0, "", -1, 0},
      {"$yyxxdd$tail", 0, 3, "103", 0, 8},
      {"a$yymoddhhmissyy$b", 0, 6, "123456", 1, 17},
      {"$$", 0, 0, "", 0, 2},
  };
  for (const Case &c : cases) {
    dateTimeVariableParms p;
    EXPECT_EQ(parseDateTimeVariable(c.text, &p), c.rc) << c.text;
    EXPECT_EQ(p.start, c.start) << c.text;
    // After a failure just start is defined by this table, and it must be -1.
    if (c.rc != 0) continue;
    EXPECT_EQ(p.count, c.count) << c.text;
    EXPECT_EQ(static_cast<int>(p.end), c.end) << c.text;
    std::string codes;
    for (int i = 0; i < p.count; ++i) codes += static_cast<char>('0' + p.codes[i]);
    EXPECT_EQ(codes, c.codes) << c.text;
  }
}

TEST(UtilDateTime, InsertTable) {
  // A fixed time makes the expected texts exact.
  time_t t = localTime(2007, 3, 9, 19, 46, 38);
  struct Case {
    // An unknown pair is copied as it stands, so "$yyxxdd$" gives "07xx09". Text without a
    // variable, whose parse failed, passes through unchanged.
    const char *text;
    const char *want;
  } cases[] = {
      {"plain.xml", "plain.xml"},
      {"exp_$yymoddhhmiss$.xml", "exp_070309194638.xml"},
      {"$yy$", "07"},
      {"at $hhmm$ today", "at 1946 today"},
      {"$yyxxdd$", "07xx09"},
  };
  for (const Case &c : cases) {
    dateTimeVariableParms p;
    (void)parseDateTimeVariable(c.text, &p);
    char out[64];
    ASSERT_EQ(insertDateTimeValueAt(c.text, out, sizeof out, &p, t), 0) << c.text;
    EXPECT_STREQ(out, c.want);
  }
}

TEST(UtilDateTime, InsertRefusesAResultThatDoesNotFit) {
  dateTimeVariableParms p;
  ASSERT_EQ(parseDateTimeVariable("exp_$yymodd$.xml", &p), 0);
  char out[10];
  // "exp_070309.xml" needs 14 characters and a terminator, but there is room for 10; the output is
  // left empty rather than cut.
  EXPECT_EQ(insertDateTimeValue("exp_$yymodd$.xml", out, sizeof out, &p), 7);
  EXPECT_STREQ(out, "");
  char big[32];
  EXPECT_EQ(insertDateTimeValue("exp_$yymodd$.xml", big, sizeof big, &p), 0);
  // This variant uses the current time, so the length is the part that can be predicted.
  EXPECT_EQ(std::strlen(big), std::strlen("exp_070309.xml"));
  ASSERT_EQ(parseDateTimeVariable("nothing-here", &p), 5);
  char tiny[4];
  // The size check also applies when there is nothing to insert.
  EXPECT_EQ(insertDateTimeValue("nothing-here", tiny, sizeof tiny, &p), 7);
}

// The first digit is the century, 0 for 19xx and 1 for 20xx, followed by two digits each for year,
// month, day, hour, minute and second. The last three are milliseconds and stay 000, as a time_t
// holds whole seconds.
TEST(UtilTimeStamp, LayoutCYYMMDDHHMMSSMMM) {
  char out[WSQL_TIMESTAMP_LEN + 1];
  EXPECT_EQ(genTimeStampAt(out, localTime(2007, 3, 9, 19, 46, 38)), 16);
  EXPECT_STREQ(out, "1070309194638000");
  EXPECT_EQ(genTimeStampAt(out, localTime(1999, 12, 31, 23, 59, 59)), 16);
  EXPECT_STREQ(out, "0991231235959000");
  EXPECT_EQ(genTimeStamp(out), 16);
  EXPECT_EQ(out[0], '1');
  EXPECT_EQ(std::strlen(out), 16u);
  // Offset 13 is the century digit plus the twelve date and time digits.
  EXPECT_STREQ(out + 13, "000");
}

}  // namespace

namespace {

TEST(UtilJson, StringsAreValidJsonForAnyBytes) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"quote\" back\\slash", "\"quote\\\" back\\\\slash\""},
      {"tab\tnl\n\x01", "\"tab\\u0009nl\\u000a\\u0001\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff and \xc3", "\"bad \\ufffd and \\ufffd\""},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "\"overlong \\ufffd\\ufffd surrogate \\ufffd\\ufffd\\ufffd\""},
      {"", "\"\""},
  };
  for (const Case &c : cases) {
    std::string out;
    WSQL_AppendJsonString(&out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string out = "x";
  WSQL_AppendJsonString(&out, nullptr);
  // Null becomes the bare JSON word null, which keeps it apart from the quoted empty string.
  EXPECT_EQ(out, "xnull");
}

}  // namespace
