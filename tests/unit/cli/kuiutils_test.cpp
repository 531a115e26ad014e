// Product lookups, prompts over a redirected standard input, and the text routines.
#include "cli/kuiutils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "clitestutil.h"

namespace {

using clitest::EnvGuard;
using clitest::StdinFrom;
using clitest::TempDir;

// The lookup functions return arrays from new[], which must be released with delete[]; the default
// deleter of unique_ptr<char> would use plain delete.
struct DeleteArray {
  void operator()(char *p) const { delete[] p; }
};
using ArrayText = std::unique_ptr<char, DeleteArray>;

// Takes ownership, so the looked-up text is freed on return. The "<null>" marker keeps a null
// result apart from an empty string.
std::string str(ArrayText t) { return t ? std::string(t.get()) : std::string("<null>"); }

TEST(ProductTables, RowsAreWellFormed) {
  std::set<int> codes;
  int n = 0;
  // The table has no stored length; a row with an empty identifier ends it.
  for (const KUI_MapRow *r = map; r->identifier[0] != '\0'; ++r, ++n) {
    EXPECT_EQ(std::strlen(r->affinity), 43u) << r->identifier;
    EXPECT_EQ(std::string(r->affinity + 34, 4), "0600") << r->identifier;
    for (const char *c = r->affinity; *c != '\0'; ++c)
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(*c)) || std::isupper(static_cast<unsigned char>(*c)) || *c == '#');
    // insert reports false for a value already present, so two rows sharing a type code fail here.
    EXPECT_TRUE(codes.insert(r->typeCode).second) << r->identifier;
    EXPECT_GE(r->typeCode, 0);
    EXPECT_LE(r->typeCode, 592);
    EXPECT_LE(r->category, 12);
  }
  EXPECT_GT(n, 3);
  for (const KUI_ProductMapRow *p = productMap; p->affinity[0] != '\0'; ++p) {
    EXPECT_EQ(std::strlen(p->productCode), 3u);
    EXPECT_EQ(p->productCode[0], 'K');
    // Ties the two tables together: an affinity in the product map must also resolve to a type
    // name.
    EXPECT_NE(str(ArrayText(getTypeName(p->affinity))), "<null>") << p->productCode;
  }
  EXPECT_EQ(mapMenu[0].reserved, 0);
}

TEST(ProductLookups, ByCodeTypeNameAndAffinity) {
  // The affinity of XX is the reference value for the rest of the test.
  std::string demo = str(ArrayText(getProductAffinity("XX")));
  ASSERT_NE(demo, "<null>");
  struct Case {
    // Case is ignored, and "xxQ" still finds XX although it has a third character. An unknown or
    // empty code gives null.
    const char *code;
    bool found;
  } codes[] = {{"XX", true}, {"xx", true}, {"xX", true}, {"xxQ", true}, {"EM", true}, {"QQ", false}, {"", false}};
  for (const Case &c : codes) {
    std::string a = str(ArrayText(getProductAffinity(c.code)));
    // The spellings of XX must yield the very same affinity; for the other codes it is enough that
    // one is found or not.
    if (c.found && (c.code[0] == 'x' || c.code[0] == 'X'))
      EXPECT_EQ(a, demo) << c.code;
    else
      EXPECT_EQ(a != "<null>", c.found) << c.code;
  }
  EXPECT_EQ(str(ArrayText(getTypeName(demo.c_str()))), "Demo Systems");
  EXPECT_EQ(str(ArrayText(getAffinityFromType("Demo Systems"))), demo);
  // A second selectable name of the same type finds the same affinity.
  EXPECT_EQ(str(ArrayText(getAffinityFromType("Demo"))), demo);
  // Type names are compared with their case, unlike product codes.
  EXPECT_EQ(str(ArrayText(getAffinityFromType("demo systems"))), "<null>");
  // Only the first 32 characters of an affinity count.
  std::string changed = demo.substr(0, 32) + "ZZZZZZZZZZZ";
  EXPECT_EQ(str(ArrayText(getTypeName(changed.c_str()))), "Demo Systems");
  changed = demo;
  // Position 5 lies within the 32 characters that count, so this change breaks the match, while
  // the altered tail above did not.
  changed[5] = 'Z';
  EXPECT_EQ(str(ArrayText(getTypeName(changed.c_str()))), "<null>");
  EXPECT_EQ(getProductAffinity(nullptr), nullptr);
  EXPECT_EQ(getTypeName(nullptr), nullptr);
  EXPECT_EQ(getAffinityFromType(nullptr), nullptr);
}

// The retired row is found in the text table by its name, then joined to the affinity table by
// type code. Its affinity can be turned into a name, but the name cannot be turned back into an
// affinity.
TEST(ProductLookups, NamesOfUnselectableRowsAreShownButNotLookedUp) {
  const KUI_MapTextRow *retired = nullptr;
  for (const KUI_MapTextRow *t = mapText; t->identifier[0] != '\0'; ++t)
    if (t->selectable == 0 && std::strcmp(t->typeName, "Retired Agent") == 0) retired = t;
  ASSERT_NE(retired, nullptr);
  const KUI_MapRow *row = map;
  while (row->identifier[0] != '\0' && row->typeCode != retired->typeCode) ++row;
  // Standing on the end row would mean that no affinity row carries the retired type code.
  ASSERT_NE(row->identifier[0], '\0');
  EXPECT_EQ(str(ArrayText(getTypeName(row->affinity))), "Retired Agent");
  EXPECT_EQ(str(ArrayText(getAffinityFromType("Retired Agent"))), "<null>");
}

TEST(TextRoutines, EscapingLowerCasingAndTrimming) {
  struct Case {
    // Mode 1 writes one entity for a double quote and mode 0 writes two, while the other
    // characters shown become a single entity.
    const char *in;
    int mode;
    const char *out;
  } cases[] = {
      {"a<b", 1, "a&lt;b"},
      {"x>y&z'w", 1, "x&gt;y&amp;z&apos;w"},
      {"say \"hi\"", 0, "say &quot;&quot;hi&quot;&quot;"},
      {"say \"hi\"", 1, "say &quot;hi&quot;"},
  };
  for (const Case &c : cases) {
    // The text must come from new[] and be passed by address: "a<b" fills 4 bytes but its result
    // needs 7, so the buffer cannot stay as it is.
    char *t = new char[std::strlen(c.in) + 1];
    std::strcpy(t, c.in);
    ASSERT_EQ(convertSpecialChars(&t, c.mode), 0);
    EXPECT_STREQ(t, c.out);
    delete[] t;
  }
  std::string longText(3000, '<');
  char *t = new char[longText.size() + 1];
  std::strcpy(t, longText.c_str());
  ASSERT_EQ(convertSpecialChars(&t, 1), 0);
  // Each '<' grows to the four characters of "&lt;", giving 12000, far beyond the buffer passed
  // in.
  EXPECT_EQ(std::strlen(t), 3000u * 4);
  delete[] t;
  t = new char[16];
  std::strcpy(t, "a\"b<");
  ASSERT_EQ(escapeDoubleQuotes(&t), 0);
  // Here the quote is doubled as a plain character, not as an entity, and the '<' is escaped as
  // well.
  EXPECT_STREQ(t, "a\"\"b&lt;");
  delete[] t;
  char *lower = nullptr;
  ASSERT_EQ(ToLower("QuErY", &lower), 0);
  EXPECT_STREQ(lower, "query");
  // This result is released with free, unlike the delete[] texts above.
  std::free(lower);
  EXPECT_EQ(ToLower(nullptr, &lower), 7);
  // A writable array, as a string literal must not be modified. The result is read through p,
  // whose address was passed, and the inner blank stays.
  char buf[] = "  \t value x \n";
  char *p = buf;
  trimTheString(&p);
  EXPECT_STREQ(p, "value x");
}

TEST(Authorization, FlagIsKept) {
  setUserAuthorization(1);
  EXPECT_EQ(getUserAuthorization(), 1);
  setUserAuthorization(0);
  EXPECT_EQ(getUserAuthorization(), 0);
}

// Supplies message files of its own with bracketed texts, so that a test can search the captured
// output for a prompt without depending on installed wording.
struct Prompts : ::testing::Test {
  // Must be declared before path, whose initialiser calls dir.path(); members are built in
  // declaration order.
  TempDir dir;
  EnvGuard path{"KUIFILEPATH", dir.path().c_str()};
  EnvGuard lang{"LANG", "en_US.UTF-8"};
  // LC_ALL outranks LANG, so a value inherited from the calling shell could select another
  // language directory than en_US.
  EnvGuard all{"LC_ALL", nullptr};
  void SetUp() override {
    dir.write("en_US/kuisitUsg.xml",
              "<M><Message ID=\"KSHSIT027U\"><MsgText>[yes or no]</MsgText></Message>"
              "<Message ID=\"KSHSIT033U\"><MsgText>[not empty]</MsgText></Message></M>");
    dir.write("en_US/kuiloginErr.xml",
              "<M><Message ID=\"KSHLGN004I\"><MsgText>[user]</MsgText></Message>"
              "<Message ID=\"KSHLGN005I\"><MsgText>[password]</MsgText></Message></M>");
    // The Variable element is the slot for the caller's text: "disk" turns this into "Delete
    // disk?".
    dir.write("en_US/q.xml", "<M><Message ID=\"KSHQQQ001U\"><MsgText>Delete <Variable a=\"0\">x</Variable>?"
                             "</MsgText></Message></M>");
  }
};

TEST_F(Prompts, YesNoQuestionRepeatsUntilAnswered) {
  // A whole word such as "yes" is not an answer, the letter is returned in the case it was typed,
  // and the end of input counts as 'n'. With "what" the hint is shown once before the input ends.
  struct Case {
    const char *input;
    char answer;
    int repeats;
  } cases[] = {{"y\n", 'y', 0}, {"yes\nN\n", 'N', 1}, {"maybe\nok\nY\n", 'Y', 2}, {"", 'n', 0}, {"what\n", 'n', 1}};
  for (const Case &c : cases) {
    StdinFrom in(c.input);
    clitest::startCapture();
    EXPECT_EQ(getUserReq("disk", "q.xml", "001U"), c.answer) << c.input;
    std::string out = clitest::endCapture();
    EXPECT_EQ(out.find("\nDelete disk?"), 0u) << out;
    size_t repeats = 0;
    // Counts the hint by searching again one character after the last hit.
    for (size_t p = out.find("[yes or no]"); p != std::string::npos; p = out.find("[yes or no]", p + 1)) ++repeats;
    EXPECT_EQ(repeats, static_cast<size_t>(c.repeats)) << c.input;
  }
}

TEST_F(Prompts, UserNameEditingAndEmptyAnswers) {
  // In the second case two backspaces remove "o" and "x", so "b" plus "ob" gives "bob", and the
  // carriage return is dropped. Size 5 includes the terminator, leaving "abcd". The end of input
  // returns an empty name without asking again.
  struct Case {
    const char *input;
    int size, allowEmpty;
    const char *name;
    bool askedAgain;
  } cases[] = {
      {"bob\n", 64, 0, "bob", false},
      {"bxo\b\bob\r\n", 64, 0, "bob", false},
      {"\nalice\n", 64, 0, "alice", true},
      {"\n", 64, 1, "", false},
      {"", 64, 0, "", false},
      {"abcdefgh\nnext\n", 5, 0, "abcd", false},
  };
  for (const Case &c : cases) {
    StdinFrom in(c.input);
    clitest::startCapture();
    char *name = getUserName(c.size, c.allowEmpty);
    std::string out = clitest::endCapture();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name) << c.input;
    EXPECT_EQ(out.find("[not empty]") != std::string::npos, c.askedAgain) << c.input;
    std::free(name);
  }
  // The rest of a cut line does not feed the next prompt.
  StdinFrom in("abcdefgh\nnext\n");
  clitest::startCapture();
  char *first = getUserName(5, 0);
  char *second = getUserName(64, 0);
  (void)clitest::endCapture();
  // Getting "next" instead of "efgh" shows that the first call consumed its line to the end.
  EXPECT_STREQ(second, "next");
  std::free(first);
  std::free(second);
}

// A redirected input yields an empty string rather than null, so the caller still has something to
// free, and the waiting line must not appear in the output.
TEST_F(Prompts, PasswordIsNotReadFromAnInputThatIsNoTerminal) {
  StdinFrom in("secret\n");
  clitest::startCapture();
  char *pw = getPassword(256);
  std::string out = clitest::endCapture();
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw, "");
  EXPECT_EQ(out.find("secret"), std::string::npos);
  std::free(pw);
}

}  // namespace
