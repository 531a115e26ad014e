/*
 * Checks the JSON string writer by appending a table of inputs to a string and comparing the
 * quoted result byte for byte. Control characters must come out escaped, valid UTF-8 unchanged and
 * NUL bytes dropped. Bytes that are not UTF-8 are replaced one by one, so a cut two-byte sequence
 * gives two replacement characters.
 */
#include "common/kshjson.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Json, StringsAStrictParserReadsBack) {
  struct Case {
    std::string in;
    const char *out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\" \\ back", "\"say \\\"hi\\\" \\\\ back\""},
      {"tab\tline\nreturn\r", "\"tab\\tline\\nreturn\\r\""},
      {std::string("bell\x07 esc\x1b del\x7f", 15), "\"bell\\u0007 esc\\u001b del\x7f\""},
      {std::string("nul\0dropped", 11), "\"nuldropped\""},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Not UTF-8: a Latin-1 byte, a cut sequence, an overlong form, a surrogate.
      {"caf\xe9", "\"caf\xef\xbf\xbd\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case &c : cases) {
    std::string out;
    KSH_JsonAppendString(&out, c.in.data(), c.in.size());
    EXPECT_EQ(out, c.out) << c.in;
    // The bound covers the escaped content; the 2 is for the surrounding quotes.
    EXPECT_LE(out.size(), KSH_JsonEscapeBound(c.in.size()) + 2);
  }
  std::string appended = "[";
  // Null text still produces an empty pair of quotes, so the output stays valid.
  KSH_JsonAppendString(&appended, nullptr);
  EXPECT_EQ(appended, "[\"\"");
}

}  // namespace
