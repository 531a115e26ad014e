/*
 * Drives the file server from URL path to response: a path becomes a file name, the name gives a
 * media type, and the file is sent in blocks through a FakeWriter that records status, headers and
 * body. Tests of the hubs file filter, of WSQL_File by itself and of service point names follow.
 * The code under test takes its settings from KSH_ environment variables, which the tests share
 * within the process, so a test that sets one must unset it again or change the names a later test
 * expects.
 */
#include "server/http/kshfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fakewriter.h"
#include "server/core/kshsvc.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"

namespace {

// The whole text behind the last dot decides, not a prefix of it: "a.ht" and "a.htmx" get the
// default type although "htm" is known, and "report.tar.gz" is judged by "gz". A name without a
// dot counts as text, unlike a name with an unknown extension.
TEST(FileServer, MediaTypes) {
  struct Case {
    const char *name;
    int media;
  } cases[] = {
      {"a.htm", WSQL_MEDIA_HTML},   {"a.html", WSQL_MEDIA_HTML}, {"a.txt", WSQL_MEDIA_TEXT},
      {"a.kpl", WSQL_MEDIA_TEXT},   {"a.xml", WSQL_MEDIA_XML},   {"a.xsl", WSQL_MEDIA_XML},
      {"a.xul", WSQL_MEDIA_XML},    {"a.wsdl", WSQL_MEDIA_XML},  {"a.css", WSQL_MEDIA_CSS},
      {"a.pdf", WSQL_MEDIA_PDF},    {"a.png", WSQL_MEDIA_DEFAULT}, {"report.tar.gz", WSQL_MEDIA_DEFAULT},
      {"noext", WSQL_MEDIA_TEXT},   {"a.htmx", WSQL_MEDIA_DEFAULT}, {"a.ht", WSQL_MEDIA_DEFAULT},
  };
  for (const Case &c : cases) EXPECT_EQ(WSQL_FileServer::determineMediaType(c.name), c.media) << c.name;
}

// Expected codes are 0 for a usable name, 6 for an illegal one and 5 when no default file is
// available. Service id and alias are dropped only as whole segments, so "/nexus.htm" and
// "soapy/a.htm" keep theirs, and the rest is lowercased. Escapes are decoded before the check for
// leading dots: "a%2f..%2fb" is refused like "a/../b". A decoded NUL and incomplete or
// non-hexadecimal escapes are refused too.
TEST(FileServer, NamesFromPaths) {
  unsetenv("KSH_DEFAULTFILE");
  unsetenv("KSH_HUB_FILE");
  struct Case {
    const char *path;
    int rc;
    const char *name;
  } cases[] = {
      {"///nex/soap", 0, "kshhsoap.htm"},
      {"///nex/soap/", 0, "default.htm"},
      {"///nex/soap/Page.HTM", 0, "page.htm"},
      {"/soap/sub/a.css", 0, "sub/a.css"},
      {"/SOAP/kshxhubs.xml", 0, "kshxhubs.xml"},
      {"/other/x.htm", 0, "other/x.htm"},
      // Beside the service: where relative links of the page at "///nex/soap" lead.
      {"///nex/kshstyle.css", 0, "kshstyle.css"},
      {"///NEX/Login.htm", 0, "login.htm"},
      {"/kshstyle.css", 0, "kshstyle.css"},
      {"///nex/examples/qv_get.xml", 0, "examples/qv_get.xml"},
      {"///nex/kshhsoap.htm", 0, "kshhsoap.htm"},
      {"/nexus.htm", 0, "nexus.htm"},
      {"///nex/soapy/a.htm", 0, "soapy/a.htm"},
      {"/nex/soap/a.htm", 0, "a.htm"},
      {"///nex", 0, "kshhsoap.htm"},
      {"///nex/", 0, "kshhsoap.htm"},
      {"/", 0, "kshhsoap.htm"},
      {"", 0, "kshhsoap.htm"},
      {"///nex/../x", 6, ""},
      {"///nex/.hidden", 6, ""},
      {"/%2e%2e/x", 6, ""},
      {"///nex/soap/a%20b.htm", 0, "a b.htm"},
      {"///nex/soap/../etc/passwd", 6, ""},
      {"///nex/soap/a/../../b", 6, ""},
      {"///nex/soap/.hidden", 6, ""},
      {"///nex/soap/%2e%2e/x", 6, ""},
      {"///nex/soap/%2E%2E%2Fx", 6, ""},
      {"///nex/soap/a%2f..%2fb", 6, ""},
      {"///nex/soap/%2ehtaccess", 6, ""},
      {"///nex/soap/a%00.htm", 6, ""},
      {"///nex/soap/a%zz", 6, ""},
      {"///nex/soap/a%4", 6, ""},
  };
  for (const Case &c : cases) {
    std::string name;
    EXPECT_EQ(WSQL_FileServer::fileNameFromPath(c.path, "soap", &name), c.rc) << c.path;
    // A refused path promises nothing about the name, so the name column of the rows with code 6
    // is not compared.
    if (c.rc == 0) {
      EXPECT_EQ(name, c.name) << c.path;
    }
  }
  // The public name kshxhubs.xml stands for whatever file KSH_HUB_FILE names; the variable is read
  // on the call, not once at start.
  setenv("KSH_HUB_FILE", "myhubs.xml", 1);
  std::string name;
  EXPECT_EQ(WSQL_FileServer::fileNameFromPath("/soap/kshxhubs.xml", "soap", &name), 0);
  EXPECT_EQ(name, "myhubs.xml");
  unsetenv("KSH_HUB_FILE");
  // Both paths name no file and so depend on KSH_DEFAULTFILE; under this setting they give 5,
  // which callers can tell from the 6 of an illegal name.
  setenv("KSH_DEFAULTFILE", "", 1);
  EXPECT_EQ(WSQL_FileServer::fileNameFromPath("///nex/soap", "soap", &name), 5);
  EXPECT_EQ(WSQL_FileServer::fileNameFromPath("///nex", "soap", &name), 5);
  unsetenv("KSH_DEFAULTFILE");
  // The leading segment that is dropped follows KSH_SERVICEID. With "web" in force, "///web/a.htm"
  // loses its first segment, while "nex" has become an ordinary directory and stays in the name.
  setenv("KSH_SERVICEID", "web", 1);
  EXPECT_EQ(WSQL_FileServer::fileNameFromPath("///web/a.htm", "soap", &name), 0);
  EXPECT_EQ(name, "a.htm");
  EXPECT_EQ(WSQL_FileServer::fileNameFromPath("///nex/a.htm", "soap", &name), 0);
  EXPECT_EQ(name, "nex/a.htm");
  unsetenv("KSH_SERVICEID");
}

// Gives each test its own tree: HTML below top_ is the served directory, and secret.txt lies
// beside it, outside. A response that contains "secret" has therefore left the served directory.
class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *base = getenv("KSH_TEST_TMP");
    std::string root = base ? base : "/tmp";
    mkdir(root.c_str(), 0755);
    char tmpl[4096];
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array;
    // the unique result keeps parallel runs apart.
    snprintf(tmpl, sizeof tmpl, "%s/kshfileXXXXXX", root.c_str());
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    dir_ = top_ + "/HTML";
    mkdir(dir_.c_str(), 0755);
    write(dir_ + "/kshhsoap.htm", "<html>default</html>");
    write(top_ + "/secret.txt", "secret");
    // The link's name is harmless and lies inside the served directory, but its target is outside.
    // A check of the name alone would let it through, so this covers the check of the resolved
    // file.
    ASSERT_EQ(symlink((top_ + "/secret.txt").c_str(), (dir_ + "/link.txt").c_str()), 0);
    setenv("KSH_DIRECTORY", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KSH_DIRECTORY");
    std::string cmd = "rm -rf '" + top_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void write(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  std::string top_, dir_;
  WSQL_Hub hub_{"HUB", "soap", "HUB", nullptr};
};

TEST_F(ServeFileTest, ServesFileWithMediaAndDate) {
  FakeWriter w;
  w.path = "///nex/soap";
  EXPECT_EQ(WSQL_FileServer::serveFile(&w, &hub_), 0);
  EXPECT_EQ(w.out, "<html>default</html>");
  EXPECT_EQ(w.status, WSQL_HTTP_STATUS_OK);
  EXPECT_EQ(w.media, WSQL_MEDIA_HTML);
  // "<html>default</html>" is 6 + 7 + 7 = 20 bytes; the announced length has to match the body
  // exactly.
  EXPECT_EQ(w.length, 20);
  ASSERT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.headers[0].first, WSQL_HEADER_LAST_MODIFIED);
  // The file was written moments ago in SetUp, so its time differs from run to run and only the
  // zone suffix can be compared.
  EXPECT_NE(w.headers[0].second.find(" GMT"), std::string::npos);
}

// The sizes are 30717, 20483 and 0 bytes. The first ends exactly on a block boundary, the second
// leaves a last block of 5 bytes, and the empty file must still succeed with an announced length
// of 0.
TEST_F(ServeFileTest, BlocksOfTheBufferSize) {
  // A size that is an exact multiple of the block, and one that is not.
  for (size_t size : {size_t(10239 * 3), size_t(10239 * 2 + 5), size_t(0)}) {
    std::string data(size, 'q');
    // The letters repeat every 26 bytes, and 10239 leaves a remainder of 21, so the second block
    // starts with 'v' instead of 'a'. A repeated or swapped block therefore shows up in the
    // comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    write(dir_ + "/big.txt", data);
    FakeWriter w;
    w.path = "/soap/big.txt";
    EXPECT_EQ(WSQL_FileServer::serveFile(&w, &hub_), 0);
    EXPECT_EQ(w.out, data) << size;
    EXPECT_EQ(w.length, static_cast<long>(size));
  }
}

// serveFile returns 0 here as well, because an error page is a complete response; the outcome is
// in the status. With an xsl query a missing file is reported as an XML document with status 200,
// so that the stylesheet can show it. File names are escaped before they enter the HTML page.
TEST_F(ServeFileTest, RefusalsAndNotFound) {
  struct Case {
    const char *path;
    const char *query;
    int status;
    const char *needle;
  } cases[] = {
      {"/soap/../secret.txt", nullptr, WSQL_HTTP_STATUS_BAD_REQUEST, "Illegal filename specified"},
      {"/soap/%2e%2e%2fsecret.txt", nullptr, WSQL_HTTP_STATUS_BAD_REQUEST, "Illegal filename specified"},
      {"/soap/link.txt", nullptr, WSQL_HTTP_STATUS_BAD_REQUEST, "Illegal filename specified"},
      {"/soap/nope.htm", nullptr, WSQL_HTTP_STATUS_NOT_FOUND,
       "<HTML><HEAD><TITLE>File nope.htm not found</TITLE></HEAD><BODY><H3>File <EM>nope.htm</EM> not found</H3> "
       "</BODY></HTML>"},
      {"/soap/nope.htm", "xsl=view.xsl", WSQL_HTTP_STATUS_OK,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"view.xsl\" "
       "?>\n<REQUEST>\n<PARMS>\n<error>Not found</error>\n</PARMS>\n</REQUEST>"},
      {"/soap/%3cb%3e.htm", nullptr, WSQL_HTTP_STATUS_NOT_FOUND, "File <EM>&lt;b&gt;.htm</EM>"},
      {"/soap/", nullptr, WSQL_HTTP_STATUS_NOT_FOUND, "default.htm"},
  };
  for (const Case &c : cases) {
    FakeWriter w;
    w.path = c.path;
    if (c.query) w.setQuery(c.query);
    EXPECT_EQ(WSQL_FileServer::serveFile(&w, &hub_), 0);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_NE(w.out.find(c.needle), std::string::npos) << c.path << ": " << w.out;
    // Covers the file's content and its name: the page for "/soap/../secret.txt" must not repeat
    // the requested name either.
    EXPECT_EQ(w.out.find("secret"), std::string::npos) << c.path;
  }
}

// A working copy is judged by its last path segment: an underscore, the hubs file name in either
// case, then at most one tilde. "sub/_kshxhubs.xml~" matches, whereas a further ".bak" or a
// closing slash prevents the match.
TEST(FileServer, HubsFileWorkingCopies) {
  struct Case {
    const char *name;
    const char *hubFile;
    bool workingCopy;
  } cases[] = {
      {"_kshxhubs.xml~", "kshxhubs.xml", true},   {"_kshxhubs.xml", "kshxhubs.xml", true},
      {"_KSHXHUBS.XML~", "kshxhubs.xml", true},   {"sub/_kshxhubs.xml~", "kshxhubs.xml", true},
      {"/_kshxhubs.xml", "kshxhubs.xml", true},   {"_hubs.xml~", "Hubs.XML", true},
      {"kshxhubs.xml", "kshxhubs.xml", false},    {"_kshxhubs.xml.bak", "kshxhubs.xml", false},
      {"kshxhubs.xml~", "kshxhubs.xml", false},   {"_kshxhubs.xml~/", "kshxhubs.xml", false},
      {"login.htm", "kshxhubs.xml", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(WSQL_FileServer::hubsWorkingCopy(c.name, c.hubFile), c.workingCopy) << c.name;
}

// The document is parsed and written anew, not cut as text: Access elements go with their content
// whatever their case, white space between elements disappears, the declaration gains an encoding,
// "&amp;" stays escaped, and an element left empty is written with both tags.
TEST(FileServer, HubsFileWithoutAccessLists) {
  std::string out;
  ASSERT_EQ(WSQL_FileServer::withoutAccessLists(
                "<?xml version=\"1.0\"?>\n<ENTERPRISE>\n<HUB><NEX_Name>A&amp;B</NEX_Name><Alias>a</Alias>\n"
                "<Access><Query><User>q</User></Query><Update><User>u</User></Update></Access></HUB>\n"
                "<HUB><Alias>b</Alias><ACCESS><User>v</User></ACCESS><Service_Name>s</Service_Name></HUB>\n"
                "<HUB x=\"1\"><Access/></HUB></ENTERPRISE>\n",
                &out),
            0);
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ENTERPRISE><HUB><NEX_Name>A&amp;B</NEX_Name><Alias>a</Alias>"
            "</HUB><HUB><Alias>b</Alias><Service_Name>s</Service_Name></HUB><HUB x=\"1\"></HUB></ENTERPRISE>\n");
  EXPECT_EQ(WSQL_FileServer::withoutAccessLists("<ENTERPRISE><HUB><Access>", &out), 6);
  EXPECT_EQ(WSQL_FileServer::withoutAccessLists("", &out), 6);
}

TEST(File, ReadWriteAndRefusals) {
  const char *base = getenv("KSH_TEST_TMP");
  std::string root = base ? base : "/tmp";
  mkdir(root.c_str(), 0755);
  std::string path = root + "/kshfile_rw_" + std::to_string(getpid()) + ".txt";
  {
    WSQL_File f(path.c_str(), WSQL_FILE_WRITE);
    FakeWriter w;
    ASSERT_EQ(f.open(&w), 0);
    EXPECT_EQ(f.write("hello", 5, &w), 0);
    // Closing before the second block opens the same path ensures that the five bytes are in the
    // file when its size is read.
    f.close();
  }
  {
    WSQL_File f(path.c_str(), WSQL_FILE_READ);
    ASSERT_EQ(f.open(nullptr), 0);
    EXPECT_EQ(f.getFileSize(), 5);
    WSQL_ResponseBuffer *b = nullptr;
    ASSERT_EQ(f.readRecord(&b), 0);
    EXPECT_STREQ(b->text(), "hello");
    EXPECT_EQ(b->getLength(), 5u);
    // readRecord hands the buffer over through the pointer, and the caller has to delete it.
    delete b;
  }
  unlink(path.c_str());
  struct Case {
    std::string name;
  } refused[] = {{root + "/none/such/file"}, {root + "/../etc/x"}, {std::string(300, 'a') + "/x"}};
  // A missing directory, a ".." segment and a 300-character segment end in the same code and
  // message, so the client does not learn which reason applied.
  for (const Case &c : refused) {
    WSQL_File f(c.name.c_str(), WSQL_FILE_READ);
    FakeWriter w;
    EXPECT_EQ(f.open(&w), 5) << c.name;
    EXPECT_STREQ(w.getErrorMessage(), "Unable to open file.");
    EXPECT_TRUE(w.isClientError());
  }
  setenv("KSH_DIRECTORY", "HTMLDIR", 1);
  // The path is complete without a call to open, so HTMLDIR need not exist.
  WSQL_File inDir("x.txt", WSQL_FILE_READ);
  EXPECT_STREQ(inDir.getPath(), "HTMLDIR/x.txt");
  unsetenv("KSH_DIRECTORY");
}

// A given point takes precedence over the system name, and a closing "_ms" is removed before "_"
// and the id are added. The 250-character point would give 250 + 4 = 254 characters, so it is
// passed over for the system name.
TEST(ServicePoint, NameRules) {
  std::string longPoint(250, 'p');
  struct Case {
    const char *point;
    const char *system;
    const char *id;
    std::string expect;
  } cases[] = {
      {nullptr, "host1_ms", "nex", "host1_nex"},
      {nullptr, "host1", "nex", "host1_nex"},
      {"mypoint", "host1", "nex", "mypoint_nex"},
      {"mypoint_ms", "host1", "nex", "mypoint_nex"},
      {longPoint.c_str(), "host1", "nex", "host1_nex"},
      {nullptr, "", "nex", "nex"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(WSQL_KDH_ServicePointName(c.point, c.system, c.id), c.expect) << (c.point ? c.point : "-");
  // An overlong system name is cut instead of replaced: 249 of its characters and "_nex" make 253,
  // so the id at the end survives.
  std::string longSystem(400, 's');
  std::string name = WSQL_KDH_ServicePointName(nullptr, longSystem.c_str(), "nex");
  EXPECT_EQ(name.size(), 253u);
  EXPECT_EQ(name.substr(name.size() - 4), "_nex");
}

}  // namespace
