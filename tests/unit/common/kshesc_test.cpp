// The XML escaper: each flag over one table of inputs.
#include "common/kshesc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Input and output are std::string rather than char pointers because some cases carry a NUL inside
// the text.
struct EscCase {
  const char *name;
  std::string in;
  unsigned flags;
  std::string out;
};

// The NUL cases give their length, as a plain literal would end at the NUL. A carriage return and
// a line feed become one space each, so "\r\n" gives two.
const EscCase kCases[] = {
    {"markup always", "a&b<c>d", KSH_ESC_TEXT, "a&amp;b&lt;c&gt;d"},
    {"quotes stay in text", "\"x'", KSH_ESC_TEXT, "\"x'"},
    {"all five", "\"&'<>", KSH_ESC_ALL, "&quot;&amp;&apos;&lt;&gt;"},
    {"double quote only", "\"'", KSH_ESC_QUOT, "&quot;'"},
    {"apostrophe only", "\"'", KSH_ESC_APOS, "\"&apos;"},
    {"NUL kept", std::string("a\0b", 3), KSH_ESC_ALL, std::string("a\0b", 3)},
    {"NUL dropped", std::string("a\0b", 3), KSH_ESC_ALL | KSH_ESC_DROP_NUL, "ab"},
    {"lines kept", "a\r\nb", KSH_ESC_TEXT, "a\r\nb"},
    {"lines to spaces", "a\r\nb<", KSH_ESC_LINE_SPACE, "a  b&lt;"},
    {"plain text unchanged", "plain text", KSH_ESC_ALL, "plain text"},
    {"empty", "", KSH_ESC_ALL, ""},
};

TEST(KshEscTest, EachFlagReplacesOnlyItsCharacters) {
  for (const EscCase &c : kCases) {
    EXPECT_EQ(KSH_XmlEscape(c.in, c.flags), c.out) << c.name;
    // Starting with an unescaped "<" shows that appending neither replaces nor escapes what the
    // string already holds.
    std::string appended = "<";
    KSH_XmlEscapeAppend(&appended, c.in.data(), c.in.size(), c.flags);
    EXPECT_EQ(appended, "<" + c.out) << c.name;
  }
}

// The cast gives the null a const char * type, so that the call takes a pointer and not a
// std::string.
TEST(KshEscTest, NullTextIsEmpty) { EXPECT_EQ(KSH_XmlEscape(static_cast<const char *>(nullptr), KSH_ESC_ALL), ""); }

TEST(KshEscTest, EntityGivesLengthAndNullForPlainBytes) {
  // The odd start value makes it visible that the length is written.
  size_t len = 99;
  EXPECT_STREQ(KSH_XmlEntity('&', KSH_ESC_TEXT, &len), "&amp;");
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(KSH_XmlEntity('a', KSH_ESC_ALL, &len), nullptr);
  // A quote counts as a plain byte unless its own flag is given.
  EXPECT_EQ(KSH_XmlEntity('"', KSH_ESC_TEXT, &len), nullptr);
}

}  // namespace
