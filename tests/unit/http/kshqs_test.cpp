/*
 * Checks how a query string is split into items and decoded, first by direct calls of the parser
 * and its helpers, then through a writer that parses its request's query and looks values up by
 * name. Decoding works on writable text, so the direct tests hand over copies, and the last test
 * checks that the writer keeps its own string intact.
 */
#include "server/http/kshqs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakewriter.h"
#include "server/request/kshhttp.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Copies the items into strings while the buffer still exists. The item array has 40 places, so
// max must not exceed 40.
Items parse(const std::string &q, int max = 20) {
  std::vector<char> text(q.begin(), q.end());
  text.push_back('\0');
  WSQL_QueryItem items[40];
  int n = WSQL_ParseQueryString(text.data(), items, max);
  Items out;
  for (int i = 0; i < n; ++i) out.emplace_back(items[i].name, items[i].value);
  return out;
}

// The first '=' ends the name, so "a=b=c" keeps "b=c" as its value. An escape cut short by the end
// of the value stays as written, and "&&" yields an item with an empty name.
TEST(QueryString, DecodingTable) {
  struct Case {
    const char *query;
    Items items;
  } cases[] = {
      {"a=1&b=x%41y+z", {{"a", "1"}, {"b", "xAy z"}}},
      {"flag&x=2", {{"flag", ""}, {"x", "2"}}},
      {"a=%4", {{"a", "%4"}}},
      {"a=%", {{"a", "%"}}},
      {"a=%41%62%7e", {{"a", "Ab~"}}},
      {"n%41me=v", {{"n%41me", "v"}}},  // names are not decoded
      {"a=b=c", {{"a", "b=c"}}},
      {"", {}},
      {"action=start&table=KXX_DISK&filter=ORIGINNODE%3BEQ%3BNODE01",
       {{"action", "start"}, {"table", "KXX_DISK"}, {"filter", "ORIGINNODE;EQ;NODE01"}}},
      {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"x=%zz", {{"x", "S"}}},  // not hexadecimal: (35 * 16 + 35) mod 256
  };
  for (const Case &c : cases) EXPECT_EQ(parse(c.query), c.items) << c.query;
}

// The keys run from k0 to k24; the first 20 are kept, so the last is k19, and the surplus is
// dropped without an error.
TEST(QueryString, AtMostMaxItems) {
  std::string q;
  for (int i = 0; i < 25; ++i) q += (i ? "&" : "") + std::string("k") + std::to_string(i) + "=" + std::to_string(i);
  Items items = parse(q);
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items[19].first, "k19");
  EXPECT_EQ(parse("a=1&b=2&c=3", 2).size(), 2u);
}

// Results cover 0 to 255: "ff" must give 255 and not -1, as it would through a signed char.
TEST(QueryString, X2cDigits) {
  EXPECT_EQ(x2c("41"), 'A');
  EXPECT_EQ(x2c("ff"), 255);
  EXPECT_EQ(x2c("FF"), 255);
  EXPECT_EQ(x2c("0a"), 10);
  EXPECT_EQ(x2c("00"), 0);
}

TEST(QueryString, UnescapeStopsAtDecodedNul) {
  char text[] = "ab%00cd";
  WSQL_UnescapeURL(text);
  EXPECT_STREQ(text, "ab");
}

TEST(QueryString, WriterLooksUpNamesExactly) {
  FakeWriter w;
  w.setQuery("action=start&Table=T1&password=secret");
  EXPECT_EQ(w.parseQueryString(), 3);
  EXPECT_STREQ(w.getQueryValue("action"), "start");
  EXPECT_EQ(w.getQueryValue("Action"), nullptr);
  EXPECT_EQ(w.getQueryValue("table"), nullptr);
  EXPECT_STREQ(w.getQueryValue("Table"), "T1");
  EXPECT_EQ(w.getNumQueryItems(), 3);
  // The request's own query string is left as it was.
  EXPECT_EQ(std::string(w.getQueryString()), "action=start&Table=T1&password=secret");

  // Without a query string, parsing reports 0 items and a lookup gives null instead of failing.
  FakeWriter none;
  EXPECT_EQ(none.parseQueryString(), 0);
  EXPECT_EQ(none.getQueryValue("action"), nullptr);
}

}  // namespace
