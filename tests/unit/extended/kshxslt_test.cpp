// WSQL_XSLT over the libxslt engine: transforms, the per-file cache, and the security
// preferences (no writes, no network, reads only inside the file directory).
#include "server/extended/kshxslt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "unit/core/tempdir.h"
#include "platform/ksh_xslt.h"

namespace {

// Runs WSQL_XSLT on small documents with style sheets written into a temporary file directory and
// compares the resulting text. sheet wraps templates into a complete style sheet, and run calls
// the transform and turns a failure into a string, so both outcomes are compared the same way. The
// cache is observed through the compile counter. The tests on forbidden access put a recognisable
// word in a file outside the directory and check that it does not reach the output.
const char kDoc[] = "<TABLE><ROW><A>1</A></ROW><ROW><A>2</A></ROW></TABLE>";

// Text output leaves out the XML declaration and markup, so results can be compared as plain
// strings.
std::string sheet(const std::string &body) {
  return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
         "<xsl:output method=\"text\"/>" +
         body + "</xsl:stylesheet>";
}

const std::string kCount = sheet("<xsl:template match=\"/\">rows=<xsl:value-of select=\"count(//ROW)\"/></xsl:template>");

class XsltTest : public ::testing::Test {
 protected:
  // Called before each test because any of them may be the first, or the only one, to run in the
  // process.
  void SetUp() override { (void)WSQL_XSLT::initOnce(); }

  // The transform's text, or "FAILED(rc)" with the output untouched.
  std::string run(const char *name, const char *doc = kDoc) {
    // These marker values show whether a failing transform touched its outputs. The pointer is not
    // read or freed unless the transform returned 0 and so replaced it.
    char *out = reinterpret_cast<char *>(0x1);
    int len = -7;
    int rc = xslt_.transformObject(doc, static_cast<int>(std::strlen(doc)), name, &out, &len);
    if (rc != 0) {
      EXPECT_EQ(out, reinterpret_cast<char *>(0x1));
      EXPECT_EQ(len, -7);
      return "FAILED(" + std::to_string(rc) + ")";
    }
    // The text is built from the returned length, so it does not rely on a terminating zero.
    std::string s(out, static_cast<size_t>(len));
    // The caller owns the buffer and releases it with free, not delete.
    std::free(out);
    return s;
  }

  TempFileDirectory dir_;
  WSQL_XSLT xslt_;
};

TEST_F(XsltTest, TransformsWithASheetOfTheFileDirectory) {
  dir_.write("count.xsl", kCount);
  EXPECT_EQ(run("count.xsl"), "rows=2");
}

TEST_F(XsltTest, CompiledSheetIsReusedAndCompiledAgainWhenTheFileChanges) {
  dir_.write("c.xsl", kCount);
  EXPECT_EQ(run("c.xsl"), "rows=2");
  // The counter may already hold compiles from earlier tests, so only its change from this point
  // is compared.
  unsigned long compiles = KSH_XsltCompileCount();
  EXPECT_EQ(run("c.xsl"), "rows=2");
  EXPECT_EQ(KSH_XsltCompileCount(), compiles);
  // A new content of another size is seen at once, whatever the clock's resolution.
  dir_.write("c.xsl", sheet("<xsl:template match=\"/\">changed <xsl:value-of select=\"count(//A)\"/></xsl:template>"));
  // The new sheet counts A elements, of which kDoc has two, so this text cannot come from the old
  // compiled sheet.
  EXPECT_EQ(run("c.xsl"), "changed 2");
  EXPECT_EQ(KSH_XsltCompileCount(), compiles + 1);
}

TEST_F(XsltTest, RefusedOrBrokenInputsFailWithoutOutput) {
  std::string outside = dir_.home() + "/outside.xsl";
  {
    std::ofstream f(outside);
    // The outside file holds a working style sheet, so the cases that name it can fail only
    // because of where it lies.
    f << kCount;
  }
  ASSERT_EQ(::symlink(outside.c_str(), dir_.path("link.xsl").c_str()), 0);
  dir_.write("broken.xsl", "<xsl:stylesheet");
  dir_.write("count.xsl", kCount);
  // The last case pairs a good sheet with a document that breaks off, so failure in the input
  // document is covered as well.
  struct Case {
    const char *name;
    const char *doc;
  } cases[] = {
      {"missing.xsl", kDoc},      {outside.c_str(), kDoc}, {"../outside.xsl", kDoc},
      {"link.xsl", kDoc},         {"broken.xsl", kDoc},    {"", kDoc},
      {"count.xsl", "<TABLE><ROW>"},
  };
  // Only the first six characters are compared, which leaves the return code open.
  for (const Case &c : cases) EXPECT_EQ(run(c.name, c.doc).substr(0, 6), "FAILED") << c.name;
}

TEST_F(XsltTest, SheetsCannotWriteReachTheNetworkOrReadOutsideTheFileDirectory) {
  std::string secret = dir_.home() + "/secret.xml";
  {
    std::ofstream f(secret);
    // The file is both a document with an s element and a valid style sheet, so it would work for
    // document() as well as for xsl:import if it were read.
    f << "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><s>hidden</s>"
         "<xsl:template match=\"/\">hidden</xsl:template></xsl:stylesheet>";
  }
  // The counterpart that must succeed: without it, the cases would also pass if document() failed
  // for every file.
  dir_.write("inside.xml", "<s>shown</s>");
  std::string written = dir_.path("written.txt");
  struct Case {
    const char *name;
    std::string body;
    bool ok;
  } cases[] = {
      {"read-inside.xsl", "<xsl:template match=\"/\"><xsl:value-of select=\"document('inside.xml')/s\"/></xsl:template>", true},
      {"read-outside.xsl", "<xsl:template match=\"/\"><xsl:value-of select=\"document('" + secret + "')/s\"/></xsl:template>", false},
      {"read-dotdot.xsl", "<xsl:template match=\"/\"><xsl:value-of select=\"document('../secret.xml')/s\"/></xsl:template>", false},
      {"read-net.xsl", "<xsl:template match=\"/\"><xsl:value-of select=\"document('http://127.0.0.1:9/x.xml')/s\"/></xsl:template>", false},
      {"write.xsl", "<xsl:template match=\"/\"><xsl:document href=\"" + written + "\" method=\"text\">x</xsl:document>done</xsl:template>", false},
      {"import-outside.xsl", "<xsl:import href=\"" + secret + "\"/><xsl:template match=\"/\">x</xsl:template>", false},
  };
  for (const Case &c : cases) {
    std::string text = sheet(c.body);
    // xsl:import must come before the other children of the style sheet, so this one is built
    // without the xsl:output that sheet puts first.
    if (std::string(c.name) == "import-outside.xsl")
      text = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">" + c.body +
             "</xsl:stylesheet>";
    // xsl:document belongs to XSLT 1.1, so this sheet has to state that version.
    if (std::string(c.name) == "write.xsl")
      text = "<xsl:stylesheet version=\"1.1\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
             "<xsl:output method=\"text\"/>" + c.body + "</xsl:stylesheet>";
    dir_.write(c.name, text);
    std::string got = run(c.name);
    if (c.ok)
      EXPECT_EQ(got, "shown") << c.name;
    else
      EXPECT_EQ(got.substr(0, 6), "FAILED") << c.name << " gave " << got;
    EXPECT_EQ(got.find("hidden"), std::string::npos) << c.name;
  }
  // A failed transform alone would not prove that nothing was written, so the file's absence is
  // checked too.
  EXPECT_NE(::access(written.c_str(), F_OK), 0);
}

TEST_F(XsltTest, ExternalEntitiesOfTheDocumentAreNotRead) {
  std::string secret = dir_.home() + "/secret.txt";
  {
    std::ofstream f(secret);
    f << "hidden";
  }
  // The sheet prints the document's whole text between brackets, so the entity's content would
  // show if it were loaded.
  dir_.write("all.xsl", sheet("<xsl:template match=\"/\">[<xsl:value-of select=\".\"/>]</xsl:template>"));
  std::string doc = "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r>&e;</r>";
  std::string got = run("all.xsl", doc.c_str());
  // Both a failed transform and a result without the entity's text pass; only the file's content
  // appearing is an error.
  EXPECT_EQ(got.find("hidden"), std::string::npos) << got;
}

}  // namespace
