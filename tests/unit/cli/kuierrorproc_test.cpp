// Message display: catalog look-up with locale fallback, variables, markup and code pages.
#include "cli/kuierrorproc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "clitestutil.h"

namespace {

using clitest::EnvGuard;
using clitest::TempDir;

std::string catalog(const std::string &text001, const std::string &extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Messages>\n<Copyright>(c) <b>us</b></Copyright>\n"
         "<Message ID=\"KSHTST001E\"><MsgText>" + text001 + "</MsgText></Message>\n" + extra + "</Messages>\n";
}

// The order of the members matters: path reads dir, so dir comes first, and it is removed last,
// after the settings are back. LC_ALL and LC_MESSAGES are unset because they would take precedence
// over LANG.
struct Catalogs : ::testing::Test {
  TempDir dir;
  EnvGuard path{"KUIFILEPATH", dir.path().c_str()};
  EnvGuard all{"LC_ALL", nullptr};
  EnvGuard messages{"LC_MESSAGES", nullptr};
  EnvGuard lang{"LANG", "en_US.UTF-8"};

  // Prints with display 1 and returns what reached standard output. The variables are taken by
  // value, so the pointers handed to displayMsg stay valid and writable during the call. A
  // printing call must return null.
  std::string show(const char *id, std::vector<std::string> vars = {}, int insertNewline = 1) {
    std::vector<char *> v;
    for (auto &s : vars) v.push_back(s.data());
    clitest::startCapture();
    char *r = displayMsg(id, v.empty() ? nullptr : v.data(), "test.xml", 1, static_cast<int>(v.size()), insertNewline);
    std::string out = clitest::endCapture();
    EXPECT_EQ(r, nullptr);
    return out;
  }
  // Uses display 0, where the text is returned instead of printed and the caller has to free it. A
  // null result becomes "<null>", which keeps "no message" apart from an empty text.
  std::string text(const char *id, const char *file = "test.xml") {
    char *r = displayMsg(id, nullptr, file, 0, 0, 1);
    std::string s = r != nullptr ? r : "<null>";
    std::free(r);
    return s;
  }
};

// The text of every catalog is the name of its own folder, so the result tells which file was
// read. For fr_FR.UTF-8 the order is fr_FR, then fr, then en_US. For de_DE an existing fr catalog
// is of no use and en_US answers.
TEST_F(Catalogs, LocaleFallsBackToParentThenToEnUs) {
  struct Case {
    const char *lang;
    bool fr_FR, fr, en_US;
    const char *expected;
  } cases[] = {
      {"fr_FR.UTF-8", true, true, true, "fr_FR"},
      {"fr_FR.UTF-8", false, true, true, "fr"},
      {"fr_FR.UTF-8", false, false, true, "en_US"},
      {"fr.UTF-8", false, true, true, "fr"},
      {"de_DE.UTF-8", false, true, true, "en_US"},
      {"C", false, true, true, "en_US"},
  };
  for (const Case &c : cases) {
    TempDir d;
    if (c.fr_FR) d.write("fr_FR/test.xml", catalog("fr_FR"));
    if (c.fr) d.write("fr/test.xml", catalog("fr"));
    if (c.en_US) d.write("en_US/test.xml", catalog("en_US"));
    // This guard covers the fixture's KUIFILEPATH for one round and puts it back at the end of the
    // loop body, before the folder d is removed.
    EnvGuard p("KUIFILEPATH", d.path().c_str());
    EnvGuard l("LANG", c.lang);
    EXPECT_EQ(text("001E"), c.expected) << c.lang;
  }
}

// displayMsg ends the process here, so each call runs in a child process. The changed LANG stays
// in that child as well.
TEST_F(Catalogs, MissingCatalogEndsWithNine) {
  // Neither the locale, its parent nor en_US: 9; also without any locale.
  EXPECT_EXIT(
      {
        EnvGuard l("LANG", "fr_FR.UTF-8");
        (void)displayMsg("001E", nullptr, "test.xml", 1, 0, 1);
      },
      ::testing::ExitedWithCode(9), "");
  EXPECT_EXIT(
      {
        EnvGuard l("LANG", nullptr);
        (void)displayMsg("001E", nullptr, "test.xml", 1, 0, 1);
      },
      ::testing::ExitedWithCode(9), "");
}

TEST_F(Catalogs, EmptyOrBrokenCatalogEndsWithEight) {
  // The two contents are a file without a single byte and one that breaks off inside an element.
  // Both exist, which is why the code is 8 and not the 9 of a missing catalog.
  for (const char *content : {"", "<Messages><Message ID=\"KSHTST001E\">"}) {
    dir.write("en_US/test.xml", content);
    EXPECT_EXIT((void)displayMsg("001E", nullptr, "test.xml", 1, 0, 1), ::testing::ExitedWithCode(8), "")
        << content;
  }
}

TEST_F(Catalogs, PartsPrintWithLineFeedsAndBlankLineBetween) {
  dir.write("en_US/test.xml",
            catalog("x", "<Message ID=\"KSHTST002E\"><MsgText>first</MsgText><Explain><p>second</p></Explain>"
                         "<Empty/></Message>\n"));
  // The output opens with a line feed and a blank line separates the parts. The empty element adds
  // neither text nor a blank line. With insertNewline 0 only the final line feed goes away.
  EXPECT_EQ(show("002E"), "\nfirst\n\nsecond\n");
  EXPECT_EQ(show("002E", {}, 0), "\nfirst\n\nsecond");
  // display 0: nothing printed, the last part returned.
  clitest::startCapture();
  EXPECT_EQ(text("002E"), "second");
  EXPECT_EQ(clitest::endCapture(), "");
}

TEST_F(Catalogs, MarkupBecomesLineBreaksAndTabs) {
  dir.write("en_US/test.xml", catalog("a<BR/>b<br/>c<TAB/>d<tab/>e"));
  EXPECT_EQ(show("001E"), "\na\nb\nc\td\te\n");
}

TEST_F(Catalogs, VariablesAreSubstitutedAcrossTheMessage) {
  // The name of the attribute does not matter, as format, x and f all work, and the number may
  // stand in braces: "{1}" picks the same value as "1".
  dir.write("en_US/test.xml",
            catalog("Copy <Variable format=\"0\">file</Variable> to <Variable format=\"{1}\">target</Variable>.",
                    "<Message ID=\"KSHTST003E\"><MsgText>A <Variable x=\"0\">file name</Variable>.</MsgText>"
                    "<MsgText>B <Variable x=\"1\">other</Variable>.</MsgText></Message>\n"));
  EXPECT_EQ(show("001E", {"a.txt", "/tmp"}), "\nCopy a.txt to /tmp.\n");
  // The counter runs across parts: the second part takes the second value.
  EXPECT_EQ(show("003E", {"x", "y"}), "\nA x name.\n\nB y.\n");
  // Fewer values than variables: the rest stays as written.
  EXPECT_EQ(show("001E", {"a.txt"}),
            "\nCopy a.txt to <Variable format=\"{1}\">target</Variable>.\n");
}

TEST_F(Catalogs, UnknownMessagePrintsNothing) {
  dir.write("en_US/test.xml", catalog("x"));
  EXPECT_EQ(show("999E"), "");
  EXPECT_EQ(text("999E"), "<null>");
  // "01E" is also an ending of KSHTST001E, but a short id must be the full four characters after
  // the prefix to match.
  EXPECT_EQ(text("01E"), "<null>");
}

// displayCliXmlMsg wants the complete id. The second call passes only "001E" and prints nothing,
// so the captured text holds the message once.
TEST_F(Catalogs, WholeIdMessagesAlwaysEndWithALineFeed) {
  dir.write("en_US/test.xml", catalog("hello <Variable f=\"0\">who</Variable>"));
  char who[] = "you";
  char *vars[] = {who};
  clitest::startCapture();
  displayCliXmlMsg("KSHTST001E", vars, "test.xml", 1);
  displayCliXmlMsg("001E", vars, "test.xml", 1);
  EXPECT_EQ(clitest::endCapture(), "\nhello you\n");
}

TEST_F(Catalogs, ReturnedTextIsInTheTerminalCodePage) {
  dir.write("fr/test.xml", catalog("\xC3\xA9t\xC3\xA9"));  // "été" in UTF-8
  {
    // The locale names a single-byte code page, so the two UTF-8 bytes C3 A9 come back as the one
    // byte E9. The text itself comes from the parent folder fr.
    EnvGuard l("LANG", "fr_FR.ISO-8859-1");
    char *r = displayMsg("001E", nullptr, "test.xml", 0, 0, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "\xE9t\xE9");
    std::free(r);
  }
  {
    EnvGuard l("LANG", "fr_FR.UTF-8");
    EXPECT_EQ(text("001E"), "\xC3\xA9t\xC3\xA9");
  }
}

// The text of 5000 characters and the value of 3000 must come back as 8000, so neither the message
// nor a substituted value may pass through a fixed small buffer.
TEST_F(Catalogs, LongMessagesAreNotCut) {
  std::string big(5000, 'x');
  dir.write("en_US/test.xml", catalog(big + "<Variable f=\"0\">v</Variable>"));
  std::string value(3000, 'y');
  char *vars[] = {value.data()};
  char *r = displayMsg("001E", vars, "test.xml", 0, 1, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), big + value);
  std::free(r);
}

// The number in the attribute selects the value, while the counter only counts replaced elements.
// Two elements that both name 0 give "vv" and a counter of 2. A number beyond the values, or no
// number at all, gives one blank and still counts. Once the counter reaches the number of values,
// the rest stays as written, tags included.
TEST(ConstructErrorXMLString, SubstitutionRules) {
  struct Case {
    const char *text;
    std::vector<const char *> vars;
    const char *expected;
    int counter;
  } cases[] = {
      {"<Variable a=\"1\">x</Variable>", {"first", "second"}, "second", 1},
      {"<Variable a=\"1\">x</Variable>", {"first"}, " ", 1},
      {"[<Variable a=\"0\">file name</Variable>]", {"f.txt"}, "[f.txt name]", 1},
      {"<Variable a=\"{0}\">x</Variable><Variable a=\"0\">y</Variable>", {"v", "w"}, "vv", 2},
      {"<Variable a=\"z\">x</Variable>", {"v"}, " ", 1},
      {"no variables", {"v"}, "no variables", 0},
      {"<Variable a=\"0\">unclosed", {"v"}, "<Variable a=\"0\">unclosed", 0},
      {"a<Variable a=\"0\">x</Variable>b<Variable a=\"0\">y</Variable>c", {"V"}, "aVb<Variable a=\"0\">y</Variable>c", 1},
  };
  for (const Case &c : cases) {
    std::vector<char *> v;
    for (const char *s : c.vars) v.push_back(const_cast<char *>(s));
    int32_t counter = 0;
    char *r = constructErrorXMLString(c.text, &counter, v.data(), static_cast<int>(v.size()));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, c.expected) << c.text;
    EXPECT_EQ(counter, c.counter) << c.text;
    std::free(r);
  }
  int32_t counter = 0;
  // A null array is treated like a missing value even though the count says 1.
  char *r = constructErrorXMLString("<Variable a=\"0\">x</Variable>", &counter, nullptr, 1);
  EXPECT_STREQ(r, " ");
  std::free(r);
  EXPECT_EQ(constructErrorXMLString(nullptr, &counter, nullptr, 1), nullptr);
}

TEST(FillWithCDATA, RewritesMarkupHoldingElements) {
  char *out = nullptr;
  // The translation marker comments and the attributes of MsgText disappear, and the content is
  // wrapped in CDATA. An XML parser then hands out the nested <b/> as plain text instead of as a
  // child element. The outer element m stays unwrapped.
  ASSERT_EQ(fillWithCDATA("<m><!-- START NON-TRANSLATABLE --><MsgText id=\"a 1\">x<b/></MsgText>"
                          "<!-- END NON-TRANSLATABLE --><p>y</p><Copyright>c</Copyright></m>",
                          &out),
            0);
  EXPECT_STREQ(out, "<m><MsgText><![CDATA[x<b/>]]></MsgText><p><![CDATA[y]]></p>"
                    "<Copyright><![CDATA[c]]></Copyright></m>");
  std::free(out);
}

TEST(TranslateWhitsSpace, InPlace) {
  // The text has to be a writable array, because the tags are replaced where they stand. The
  // output pointer is the input itself, so it must not be freed.
  char text[] = "<BR/><TAB/>x<br/>";
  char *out = nullptr;
  EXPECT_EQ(translateWhitsSpace(text, &out), 0);
  EXPECT_EQ(out, text);
  EXPECT_STREQ(text, "\n\tx\n");
  EXPECT_EQ(translateWhitsSpace(nullptr, &out), 7);
  EXPECT_EQ(nodeIterator(nullptr), nullptr);
}

}  // namespace
