// The steps of meta requests that are easiest to break alone: the frames and kinds of the
// collected output, the chain level, and the file reads kept in the file directory.
#include "server/extended/kshmtrq.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/kshxml.h"
#include "server/hub/kshhub.h"
#include "unit/core/tempdir.h"
#include "unit/http/fakewriter.h"

namespace {

// Runs a QV_Export with a one-character file name (answered, never written) over body.
struct MetaRun {
  // The members are built in this order before the constructor body runs the request, and they
  // stay alive so a test can inspect the writer afterwards.
  FakeWriter writer;
  WSQL_Hub hub{"HUB_DEMO", "soap", "HUB_DEMO", nullptr};
  KSH_XML doc;
  WSQL_Request_t rec{};
  int rc = -1;

  explicit MetaRun(const std::string &body, uint32_t method = QV_M_EXPORT) {
    // A constructor cannot use ASSERT, which returns from the function, so a body that fails to
    // parse is reported and the run still goes on.
    EXPECT_EQ(doc.parseMessage(body.data(), body.size()), 0) << body;
    rec.methods = method;
    rc = WSQL_RunMetaRequest(&writer, &hub, &doc, &rec);
  }
  std::string output() { return writer.getBuffer()->text(); }
};

class MetaTest : public ::testing::Test {
 protected:
  TempFileDirectory dir_;
};

TEST_F(MetaTest, FramesAndKindsInDocumentOrder) {
  dir_.write("part.txt", "<P>1</P>");
  // Prefix and suffix are not well-formed on their own, so the expected output also shows that
  // they are copied as text and not parsed.
  dir_.write("pre.txt", "<B>");
  dir_.write("suf.txt", "</B>");
  // A sub-request with an id is wrapped in an XML element even when it yields nothing, and one
  // without an id adds its bare content. An insert holding only text adds nothing, and escaped
  // characters stay escaped.
  struct Case {
    const char *requests;
    const char *output;
  } cases[] = {
      {"", "<B></B>"},
      {"<request id=\"a\"><attach>part.txt</attach></request><request id=\"b\"><insert><X a=\"&lt;\">&amp;</X></insert></request>",
       "<B><XML ID=\"a\"><P>1</P></XML><XML ID=\"b\"><X a=\"&lt;\">&amp;</X></XML></B>"},
      {"<request><attach>missing.txt</attach></request><request><attach>part.txt</attach></request>",
       "<B>\n<error>Unable to attach file</error>\n<P>1</P></B>"},
      {"<request id=\"&quot;&gt;\"><other/></request><request><insert>text only</insert></request>",
       "<B><XML ID=\"&quot;&gt;\"></XML></B>"},
      {"<request/>", "<B></B>"},
      // Elements inside a sub-request are the sub-request's: this style sheet is not applied.
      {"<request><insert><stylesheet>missing.xsl</stylesheet></insert></request>",
       "<B><stylesheet>missing.xsl</stylesheet></B>"},
  };
  for (const Case &c : cases) {
    MetaRun run(std::string("<QV_Export><filename>a</filename><prefix>pre.txt</prefix><suffix>suf.txt</suffix>") +
                c.requests + "</QV_Export>");
    // A missing attachment is reported inside the output only: the return code stays 0, the writer
    // has no error set and the next sub-request still runs.
    EXPECT_EQ(run.rc, 0) << c.requests;
    EXPECT_FALSE(run.writer.isRequestErrorSet()) << c.requests;
    EXPECT_EQ(run.output(), c.output) << c.requests;
  }
}

TEST_F(MetaTest, FilesOutsideTheFileDirectoryAreNotRead) {
  {
    std::ofstream f(dir_.home() + "/secret.txt");
    f << "SECRET";
  }
  // The link's own name lies inside the file directory, so looking at the name alone would not
  // reveal that it leads out.
  ASSERT_EQ(::symlink((dir_.home() + "/secret.txt").c_str(), dir_.path("link.txt").c_str()), 0);
  const std::string longName(300, 'n');
  // The names cover an absolute path, two ways of climbing up, the link and a name of 300
  // characters, for which no file is created.
  for (std::string name : {dir_.home() + "/secret.txt", std::string("../secret.txt"), std::string("link.txt"),
                           std::string("./../secret.txt"), longName}) {
    MetaRun run("<QV_Export><filename>a</filename><prefix>" + name + "</prefix><request><attach>" + name +
                "</attach></request></QV_Export>");
    // The same name is used twice but only one message appears: an unreadable prefix adds nothing,
    // an unreadable attachment adds the error line.
    EXPECT_EQ(run.output(), "\n<error>Unable to attach file</error>\n") << name;
  }
}

TEST_F(MetaTest, ChainLevelComesFromTheHopHeader) {
  // No header means level 0. A negative, non-numeric or overflowing value gives 8, the level the
  // next test shows being refused, so a malformed header cannot restart the count.
  struct Case {
    const char *hops;
    int level;
  } cases[] = {{nullptr, 0}, {"0", 0}, {"3", 3}, {"8", 8}, {"-1", 8}, {"x", 8}, {"99999999999999999999", 8}};
  for (const Case &c : cases) {
    // A new writer for each case keeps the header of one case from being seen by the next.
    FakeWriter w;
    if (c.hops) w.requestHeaders.push_back({KSH_HOPS_HEADER, c.hops});
    EXPECT_EQ(WSQL_MetaLevel(&w), c.level) << (c.hops ? c.hops : "none");
  }
}

TEST_F(MetaTest, RequestPastTheLevelBoundIsRefused) {
  FakeWriter w;
  // MetaRun does not fit here because it runs the request in its constructor, and the header has
  // to be on the writer before that.
  w.requestHeaders.push_back({KSH_HOPS_HEADER, "8"});
  WSQL_Hub hub("HUB_DEMO", "soap", "HUB_DEMO", nullptr);
  KSH_XML doc;
  std::string body = "<QV_Export><filename>a</filename><request><insert><X/></insert></request></QV_Export>";
  ASSERT_EQ(doc.parseMessage(body.data(), body.size()), 0);
  WSQL_Request_t rec{};
  rec.methods = QV_M_EXPORT;
  EXPECT_NE(WSQL_RunMetaRequest(&w, &hub, &doc, &rec), 0);
  EXPECT_STREQ(w.getErrorMessage(), "Request chain exceeds 8 levels.");
  EXPECT_TRUE(w.isClientError());
  // The insert would have produced <X/>, so an empty buffer shows the refusal comes before any
  // output.
  EXPECT_EQ(std::string(w.getBuffer()->text()), "");
}

}  // namespace
