// Log files: whole lines from many threads, reopening by path after a move, and a file that
// cannot be opened or written reported once while writes are refused.
#include "platform/ksh_logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksh_trace.h"

namespace {

struct LogFileTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    const char *base = getenv("KSH_TEST_TMP");
    std::string root = base ? base : "/tmp";
    mkdir(root.c_str(), 0755);
    std::string tmpl = root + "/logXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir = buf.data();
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
  static std::vector<std::string> lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(LogFileTest, LinesOfManyThreadsStayWhole) {
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "direct");
    KSH_LogFile log("test log", buffered);
    std::string path = dir + (buffered ? "/many-buffered.log" : "/many.log");
    ASSERT_EQ(log.open(path.c_str()), 0);
    EXPECT_TRUE(log.enabled());
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // Lines of different lengths, so that interleaving would show.
        std::string body(100 + t * 300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          std::string line = std::to_string(t) + ":" + std::to_string(i) + ":" + body + "\n";
          ASSERT_EQ(log.write(line.data(), line.size()), 0);
        }
      });
    }
    for (auto &th : threads) th.join();
    log.close();  // a buffered log writes what waits
    std::vector<std::string> got = lines(path);
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const std::string &l : got) {
      int t = -1, i = -1;
      ASSERT_EQ(sscanf(l.c_str(), "%d:%d:", &t, &i), 2) << l.substr(0, 40);
      std::string body(100 + t * 300, static_cast<char>('a' + t));
      EXPECT_EQ(l, std::to_string(t) + ":" + std::to_string(i) + ":" + body);
      seen.insert(l.substr(0, l.find(':', l.find(':') + 1)));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  }
}

TEST_F(LogFileTest, ABufferedLogWritesWithinItsIntervalAndBeforeAReopen) {
  KSH_LogFile log("test log", true);
  std::string path = dir + "/buffered.log";
  ASSERT_EQ(log.open(path.c_str()), 0);
  ASSERT_EQ(log.write("one\n", 4), 0);
  for (int i = 0; i < 100 && lines(path).empty(); ++i) usleep(20000);
  EXPECT_EQ(lines(path), (std::vector<std::string>{"one"}));
  ASSERT_EQ(log.write("two\n", 4), 0);
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  EXPECT_EQ(log.reopen(), 0);
  ASSERT_EQ(log.write("three\n", 6), 0);
  log.close();
  EXPECT_EQ(lines(path + ".1"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(lines(path), (std::vector<std::string>{"three"}));
}

TEST_F(LogFileTest, ReopenAfterAMoveCreatesTheFileAgain) {
  KSH_LogFile log("test log");
  std::string path = dir + "/rot.log";
  ASSERT_EQ(log.open(path.c_str()), 0);
  ASSERT_EQ(log.write("one\n", 4), 0);
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_EQ(log.write("two\n", 4), 0);  // still the moved file
  EXPECT_EQ(KSH_ReopenLogFiles(), 0);
  ASSERT_EQ(log.write("three\n", 6), 0);
  EXPECT_EQ(lines(path + ".1"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(lines(path), (std::vector<std::string>{"three"}));
  log.close();
  EXPECT_FALSE(log.enabled());
  EXPECT_EQ(log.write("four\n", 5), 5);
  EXPECT_EQ(log.reopen(), 5);
}

TEST_F(LogFileTest, OffAndRelativePaths) {
  KSH_LogFile off("test log");
  ASSERT_EQ(off.open(""), 0);
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(off.write("x\n", 2), 5);
  ASSERT_EQ(off.open(nullptr), 0);
  EXPECT_FALSE(off.enabled());

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  KSH_LogFile rel("test log");
  ASSERT_EQ(rel.open("rel.log"), 0);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(rel.path(), dir + "/rel.log");
  ASSERT_EQ(rel.write("r\n", 2), 0);  // taken from the folder of the open, not the current one
  EXPECT_EQ(lines(dir + "/rel.log"), (std::vector<std::string>{"r"}));
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedIsReportedOnceAndRefusesWrites) {
  std::string traceFile = dir + "/trace.txt";
  setenv("KSH_TRACE_FILE", traceFile.c_str(), 1);
  setenv("KSH_TRACE", "0x80", 1);
  KSH_TraceReconfigure();
  KSH_LogFile log("test log");
  std::string path = dir + "/no/such/folder/x.log";
  EXPECT_EQ(log.open(path.c_str()), 6);
  EXPECT_TRUE(log.enabled());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(log.write("x\n", 2), 8);
  EXPECT_EQ(log.reopen(), 6);  // reported again: a new attempt that failed
  ASSERT_EQ(system(("mkdir -p '" + dir + "/no/such/folder'").c_str()), 0);
  EXPECT_EQ(log.reopen(), 0);
  EXPECT_EQ(log.write("ok\n", 3), 0);
  EXPECT_EQ(lines(path), (std::vector<std::string>{"ok"}));
  unsetenv("KSH_TRACE_FILE");
  KSH_TraceReconfigure();
  int reports = 0;
  for (const std::string &l : lines(traceFile))
    if (l.find("The test log " + path + " cannot be") != std::string::npos) ++reports;
  EXPECT_EQ(reports, 2);
}

TEST_F(LogFileTest, AFailedWriteIsReportedOnce) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  std::string traceFile = dir + "/trace.txt";
  setenv("KSH_TRACE_FILE", traceFile.c_str(), 1);
  KSH_TraceReconfigure();
  KSH_LogFile log("test log");
  ASSERT_EQ(log.open("/dev/full"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(log.write("x\n", 2), 8);
  unsetenv("KSH_TRACE_FILE");
  KSH_TraceReconfigure();
  int reports = 0;
  for (const std::string &l : lines(traceFile))
    if (l.find("/dev/full cannot be written") != std::string::npos) ++reports;
  EXPECT_EQ(reports, 1);
}

}  // namespace
