// Response parsing over canned answers of the server.
#include "cli/kuisoapresponseparser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Three rows that differ on purpose for a three-column read: a full one with trailing blanks, one
// with an empty child and a fourth child, and one with a single CDATA value.
const char kAnswer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>\n"
    "<TABLE name=\"KXX.DISK\">\n<OBJECT>Disk</OBJECT>\n<DATA>\n"
    "<ROW>\n<System_Name>web01:KXX</System_Name>\n<Mount_Point>/var \t</Mount_Point>\n"
    "<Free_MB dt=\"number\">120</Free_MB>\n</ROW>\n"
    "<ROW>\n<System_Name>web02:KXX</System_Name>\n<Mount_Point></Mount_Point>\n"
    "<Free_MB dt=\"number\">7</Free_MB>\n<Extra>x</Extra>\n</ROW>\n"
    "<ROW>\n<System_Name><![CDATA[a<b]]></System_Name>\n</ROW>\n"
    "</DATA>\n</TABLE>\n</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Copies n strings out and releases both the strings and the array with std::free, so the caller
// must not touch the array afterwards.
std::vector<std::string> take(char **array, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(array[i]);
    std::free(array[i]);
  }
  std::free(array);
  return out;
}

TEST(ResponseParser, RowsBecomeAFlatArray) {
  int rows = -1;
  char **array = nullptr;
  // Cells are laid out row by row: column c of row r is at r * 3 + c, so the "7" of the second row
  // is at 1 * 3 + 2 = 5.
  ASSERT_EQ(parseSoapResponseIntoArray(kAnswer, &rows, 3, &array), 0);
  ASSERT_EQ(rows, 3);
  // Trailing blank and tab removed, empty child empty, surplus child dropped, short row filled.
  EXPECT_EQ(take(array, 9), (std::vector<std::string>{"web01:KXX", "/var", "120", "web02:KXX", "", "7", "a<b",
                                                        "", ""}));
}

TEST(ResponseParser, AnswerWithoutRowsOrUnreadable) {
  // Starting at -1 makes it visible that a failed parse leaves the count alone.
  int rows = -1;
  char **array = nullptr;
  EXPECT_EQ(parseSoapResponseIntoArray("<DATA></DATA>", &rows, 2, &array), 5);
  EXPECT_EQ(rows, -1);
  EXPECT_EQ(array, nullptr);
  // An unclosed document and a null answer give 6, apart from the 5 of a readable answer without
  // rows.
  EXPECT_EQ(parseSoapResponseIntoArray("<DATA><ROW>", &rows, 2, &array), 6);
  EXPECT_EQ(parseSoapResponseIntoArray(nullptr, &rows, 2, &array), 6);
  EXPECT_EQ(array, nullptr);
}

TEST(ResponseParser, ChildValueMatchesGrandchildrenIgnoringCase) {
  // The names looked for sit two levels below ROW, inside Node, and their case differs from that
  // of the request.
  const char answer[] = "<DATA><ROW><Node><NAME>hub</NAME><thrunode>east</thrunode></Node></ROW></DATA>";
  char *value = nullptr;
  ASSERT_EQ(parseChildValueFromSoapResponse("DATA", "ThruNode", answer, &value), 0);
  EXPECT_STREQ(value, "east");
  std::free(value);
  value = nullptr;
  // A name that is not found is no error: the result is 0 and the value stays null. The 5 below
  // means there was no row to search.
  EXPECT_EQ(parseChildValueFromSoapResponse("DATA", "missing", answer, &value), 0);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(parseChildValueFromSoapResponse("DATA", "x", "<DATA/>", &value), 5);
}

TEST(ResponseParser, ColumnNamesOfTheFirstRow) {
  int n = 0;
  char **names = nullptr;
  ASSERT_EQ(parseSoapResponseColumns(kAnswer, &n, &names), 0);
  // Extra appears in the second row, so it is not among the names.
  EXPECT_EQ(take(names, n), (std::vector<std::string>{"System_Name", "Mount_Point", "Free_MB"}));
  EXPECT_EQ(parseSoapResponseColumns("<x/>", &n, &names), 5);
}

TEST(ResponseParser, FaultText) {
  const char fault[] =
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"e\"><SOAP-ENV:Body><SOAP-ENV:Fault>"
      "<faultcode>SOAP-ENV:Client</faultcode><faultstring>Invalid table name.</faultstring>"
      "<detail>KXX.NOPE</detail></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  char *text = nullptr;
  // The fault string and the detail are joined with " - "; the fault code is left out.
  ASSERT_EQ(parseSoapFaultFromResponse(fault, &text), 0);
  EXPECT_STREQ(text, "Invalid table name. - KXX.NOPE");
  std::free(text);
  EXPECT_EQ(parseSoapFaultFromResponse(kAnswer, &text), 5);
  // text still held the pointer freed above, so this shows that the parser resets it when it finds
  // no fault.
  EXPECT_EQ(text, nullptr);
}

TEST(ResponseParser, TrimEndOfICUString) {
  // The blank at index 1 is inside the text and stays; the terminator moves from index 6 to index
  // 3.
  uint16_t text[] = {u'a', u' ', u'b', u' ', u'\t', u' ', 0};
  trimEndOfICUString(text);
  EXPECT_EQ(text[2], u'b');
  EXPECT_EQ(text[3], 0);
  uint16_t blank[] = {u' ', u'\t', 0};
  trimEndOfICUString(blank);
  EXPECT_EQ(blank[0], 0);
  // A null pointer must be accepted without a crash.
  trimEndOfICUString(nullptr);
}

}  // namespace
