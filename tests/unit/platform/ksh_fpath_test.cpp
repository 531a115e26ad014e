// Request-named files resolved inside a folder: names, links and files still to be written.
#include "platform/ksh_fpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Builds a folder dir inside a temporary home, with one file on each side of the border and links
// that lead to both sides, so that the cases can try to leave dir in several ways.
class FpathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *base = std::getenv("KSH_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    ::mkdir(root.c_str(), 0755);
    std::string templ = root + "/kshfpath-XXXXXX";
    home_ = ::mkdtemp(&templ[0]);
    // Links in the path of the temporary folder itself are resolved here; otherwise the expected
    // paths could differ from the resolved ones. realpath allocates the string, so it is freed
    // below.
    char *real = ::realpath(home_.c_str(), nullptr);
    home_ = real;
    std::free(real);
    dir_ = home_ + "/dir";
    ::mkdir(dir_.c_str(), 0755);
    ::mkdir((dir_ + "/sub").c_str(), 0755);
    std::ofstream(dir_ + "/in.txt") << "x";
    std::ofstream(home_ + "/out.txt") << "x";
    (void)::symlink((home_ + "/out.txt").c_str(), (dir_ + "/out-link").c_str());
    (void)::symlink((dir_ + "/in.txt").c_str(), (dir_ + "/in-link").c_str());
    (void)::symlink(home_.c_str(), (dir_ + "/up").c_str());
  }
  void TearDown() override { (void)std::system(("rm -rf '" + home_ + "'").c_str()); }
  std::string home_, dir_;
};

TEST_F(FpathTest, NamesAreResolvedInsideTheFolderOnly) {
  // A read follows links and is judged by where they end: in-link gives in.txt, out-link is
  // refused. A write refuses a final link even when it points inside. ".." is refused even where
  // the path would end up inside again. For a write the file may be absent, but its folder must
  // exist.
  struct Case {
    const char *name;
    bool forWrite;
    int rc;
    const char *resolved;  // relative to the folder
  } cases[] = {
      {"in.txt", false, KSH_FPATH_OK, "in.txt"},
      {"./in.txt", false, KSH_FPATH_OK, "in.txt"},
      {"in-link", false, KSH_FPATH_OK, "in.txt"},
      {"missing.txt", false, KSH_FPATH_MISSING, nullptr},
      {"out-link", false, KSH_FPATH_REFUSED, nullptr},
      {"up/out.txt", false, KSH_FPATH_REFUSED, nullptr},
      {"../out.txt", false, KSH_FPATH_REFUSED, nullptr},
      {"sub/../in.txt", false, KSH_FPATH_REFUSED, nullptr},
      {"/etc/passwd", false, KSH_FPATH_REFUSED, nullptr},
      {"", false, KSH_FPATH_REFUSED, nullptr},
      {"new.xml", true, KSH_FPATH_OK, "new.xml"},
      {"sub/new.xml", true, KSH_FPATH_OK, "sub/new.xml"},
      {"in.txt", true, KSH_FPATH_OK, "in.txt"},
      {"in-link", true, KSH_FPATH_REFUSED, nullptr},
      {"up/new.xml", true, KSH_FPATH_REFUSED, nullptr},
      {"nodir/new.xml", true, KSH_FPATH_MISSING, nullptr},
      {"sub", true, KSH_FPATH_REFUSED, nullptr},
      {"sub/", true, KSH_FPATH_REFUSED, nullptr},
  };
  for (const Case &c : cases) {
    // The starting text shows that every result other than OK empties the output.
    std::string out = "unchanged";
    EXPECT_EQ(KSH_ResolveInside(dir_.c_str(), c.name, c.forWrite, &out), c.rc) << c.name;
    EXPECT_EQ(out, c.resolved ? dir_ + "/" + c.resolved : std::string()) << c.name;
  }
}

TEST(FpathInside, PrefixesThatAreNotFoldersDoNotCount) {
  // A bare prefix comparison would accept /a/bc for /a/b, so the match has to end at a slash. A
  // folder is not inside itself, and "/" needs care because it already ends in the slash.
  EXPECT_TRUE(KSH_PathIsInside("/a/b", "/a/b/c"));
  EXPECT_FALSE(KSH_PathIsInside("/a/b", "/a/bc"));
  EXPECT_FALSE(KSH_PathIsInside("/a/b", "/a/b"));
  EXPECT_TRUE(KSH_PathIsInside("/", "/x"));
}

}  // namespace
