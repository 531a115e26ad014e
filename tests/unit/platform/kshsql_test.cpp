// The kshsql tool: statements against a hub by URI, users added from standard input, failures
// reported with their status and exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "hubtest.h"

namespace {

struct ToolRun {
  int exitCode = -1;
  std::string out;
};

ToolRun kshsql(const std::string &args, const std::string &input = "") {
  std::string cmd = std::string("cd /tmp && ");
  if (!input.empty()) cmd += "printf '%s\\n' '" + input + "' | ";
  cmd += std::string(KSH_BUILD_DIR) + "/kshsql " + args + " 2>&1";
  ToolRun r;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  int st = pclose(p);
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(KshSql, PrintsTheDemoHubsNodes) {
  std::string dir = hubtest::tempDir("kshsql");
  ToolRun r = kshsql("sqlite:" + dir + "/demo.db 'SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"*ALL_NEX\" "
                 "OR NODELIST = \"*HUB\"'");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out,
            "# NODE 452 32\n# NODETYPE 452 1\nHUB_DEMO|M\nREMOTE_EAST|M\nREMOTE_WEST|M\nREMOTE_NORTH|M\nHUB_DEMO|M\n"
            "(5 rows)\n");
  // Values fill the markers, typed by their columns.
  r = kshsql("sqlite:" + dir + "/demo.db 'SELECT MOUNTPT FROM KXX.DISK AT (\"REMOTE_WEST\") WHERE TOTALMB > ? AND "
             "ORIGINNODE = ?' 60000 db01:KXX");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("/data\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(3 rows)"), std::string::npos) << r.out;
}

TEST(KshSql, FailuresExitWithTheStatusAndItsText) {
  std::string dir = hubtest::tempDir("kshsql");
  std::string uri = "sqlite:" + dir + "/demo.db";
  ToolRun r = kshsql(uri + " 'SELECT NAME FROM KSH.USERS'");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("status 1101 (unknown table)"), std::string::npos) << r.out;
  r = kshsql(uri + " 'SELECT NODE FROM O4SRV.TNODELST WHERE NODE = ?'");
  EXPECT_EQ(r.exitCode, 1);  // a marker without a value
  r = kshsql("sqlite:" + dir + " 'SELECT NODE FROM O4SRV.TNODELST'");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("status 152"), std::string::npos) << r.out;
  r = kshsql(uri);
  EXPECT_EQ(r.exitCode, 1);
}

TEST(KshSql, AddUserReadsThePasswordFromStandardInput) {
  std::string dir = hubtest::tempDir("kshsql");
  std::string uri = "sqlite:" + dir + "/users.db";
  ToolRun r = kshsql(uri + " --add-user alice", "pass word");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("pass word"), std::string::npos);
  r = kshsql(uri + " --add-user 'no good'", "x");
  EXPECT_EQ(r.exitCode, 2);
  r = kshsql(uri + " --validate YES");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The tool's own logon is the server's; the hub now checks other logons.
  setenv("KSH_HUB_VALIDATE", "NO", 1);
  HubSql_Logon l = hubtest::userLogon("alice", "pass word");
  HubSql_Handle p{};
  ASSERT_EQ(HubSql_CreatePath(hubtest::remotePath(uri).c_str(), &l, &p), 0);
  EXPECT_EQ(HubSql_DestroyPath(p), 0);
  l = hubtest::userLogon("alice", "password");
  EXPECT_EQ(HubSql_CreatePath(hubtest::remotePath(uri).c_str(), &l, &p), HUBSQL_LOGON_REFUSED);
}

}  // namespace
