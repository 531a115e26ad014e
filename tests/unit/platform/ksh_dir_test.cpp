// Directory service: listing order, paths and refusals.
#include "platform/ksh_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Gives each test a new folder of its own under KSH_TEST_TMP, or /tmp when that is unset, and
// removes it with its contents afterwards.
struct DirFixture : ::testing::Test {
  std::string dir;
  void SetUp() override {
    const char *base = getenv("KSH_TEST_TMP");
    std::string root = base ? base : "/tmp";
    mkdir(root.c_str(), 0755);
    std::string tmpl = root + "/dirXXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable copy with its
    // own terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir = buf.data();
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
};

TEST_F(DirFixture, ListsEntriesInNameOrderWithoutDotEntries) {
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // folder is opened.
  for (const char *name : {"b.atr", "A.atr", "a.atr", "zz"}) std::ofstream(dir + "/" + name) << "x";
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  KSH_Dir *d = nullptr;
  ASSERT_EQ(KSH_DirOpen(dir.c_str(), &d), 0);
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  char name[KSH_DIR_NAME_MAX + 1];
  while (KSH_DirRead(d, name, sizeof name) == 0) names.push_back(name);
  // The order is by byte value: 'A' (65) comes before 'a' (97). Folders are listed among the
  // files.
  EXPECT_EQ(names, (std::vector<std::string>{"A.atr", "a.atr", "b.atr", "sub", "zz"}));
  // The loop has already met the end; one more read must give 5 again.
  EXPECT_EQ(KSH_DirRead(d, name, sizeof name), 5);
  char path[4096];
  ASSERT_EQ(KSH_DirPath(d, path, sizeof path), 0);
  EXPECT_EQ(std::string(path), dir);
  char tiny[4];
  EXPECT_EQ(KSH_DirPath(d, tiny, sizeof tiny), 7);
  EXPECT_EQ(KSH_DirClose(d), 0);
}

TEST_F(DirFixture, NamesThatDoNotFitAreSkipped) {
  for (const char *name : {"a", "long_name.atr", "b"}) std::ofstream(dir + "/" + name) << "x";
  KSH_Dir *d = nullptr;
  ASSERT_EQ(KSH_DirOpen(dir.c_str(), &d), 0);
  // Room for seven characters and the terminator. long_name.atr has 13, so the read passes over it
  // and goes on to b instead of ending the list.
  char small[8];
  std::vector<std::string> names;
  while (KSH_DirRead(d, small, sizeof small) == 0) names.push_back(small);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(KSH_DirClose(d), 0);
}

TEST_F(DirFixture, Refusals) {
  // Starts as a non-null value that is not a real folder, so the nullptr check below proves that a
  // failed open clears it.
  KSH_Dir *d = reinterpret_cast<KSH_Dir *>(1);
  EXPECT_EQ(KSH_DirOpen((dir + "/missing").c_str(), &d), 5);
  EXPECT_EQ(d, nullptr);
  std::ofstream(dir + "/file") << "x";
  EXPECT_EQ(KSH_DirOpen((dir + "/file").c_str(), &d), 5);
  EXPECT_EQ(KSH_DirOpen("", &d), 5);
  EXPECT_EQ(KSH_DirOpen(nullptr, &d), 5);
  EXPECT_EQ(KSH_DirOpen(dir.c_str(), nullptr), 5);
  char name[8];
  EXPECT_EQ(KSH_DirRead(nullptr, name, sizeof name), 5);
  EXPECT_EQ(KSH_DirClose(nullptr), 2);
}

}  // namespace
