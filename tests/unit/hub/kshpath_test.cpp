// The hub's server path and what lost connections do to the shared path.
#include "server/hub/kshpath.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/kshstrt.h"
#include "server/hub/kshdsr.h"
#include "platform/ksh_trace.h"
#include "server/hub/kshhub.h"
#include "unit/support/fake_hubsql.h"

namespace {

WSQL_LocalServerView gLocal{};
bool localSource(WSQL_LocalServerView *out) {
  *out = gLocal;
  return true;
}

class PathTest : public ::testing::Test {
 protected:
  void TearDown() override { WSQL_SetLocalServerSource(nullptr); }
  FakeHubSql fake;
};

TEST_F(PathTest, LostConnectionStatusesDropSharedAndServerPath) {
  struct Case {
    int status;
    bool drops;
  } cases[] = {{150, true}, {199, true}, {175, true}, {149, false}, {200, false}, {514, false}, {0, false}};
  for (auto &c : cases) {
    WSQL_Hub hub("HUB_TEST", "soap", "HUBTEST", nullptr);
    (void)hub.setServerPath("sqlite:hub.db", "HUBNODE");
    DS_SQLSelect sel(&hub, "SELECT A FROM O4SRV.X");
    sel.useGlobalPath();
    ASSERT_EQ(sel.login(0), 0);
    ASSERT_NE(hub.getValidate(), 0);
    EXPECT_EQ(hub.setGlobalPathStatus(c.status), 0);
    EXPECT_EQ(hub.getGlobalState(), c.drops ? 0 : 1) << c.status;
    EXPECT_EQ(hub.hasServerPath(), !c.drops) << c.status;
    EXPECT_EQ(DS_GetHubSqlApi()->isValid(*hub.getGlobalPathHdl()),
              !c.drops)
        << c.status;
    EXPECT_EQ(hub.getValidate() == 0, c.drops) << c.status;
    EXPECT_EQ(hub.getNodeID(), "HUBNODE");  // the node id stays for the requests' AT clauses
  }
}

// Requests log on and read the hub's texts while others report lost connections: every read gives
// the whole server path or none, the node id never changes, and no path is created from a server
// path that was forgotten in between (login uses the text it found).
TEST_F(PathTest, ConcurrentLossesAndLoginsKeepTheTextsWhole) {
  WSQL_Hub hub("HUB_TEST", "soap", "HUBTEST", nullptr);
  (void)hub.setServerPath("sqlite:hub.db", "HUBNODE");
  const std::string path = hub.getServerPath();
  constexpr int kThreads = 16, kRounds = 200;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 4 == 0) {
          (void)hub.setGlobalPathStatus(152);
          continue;
        }
        DS_SQLSelect sel(&hub, "SELECT A FROM O4SRV.X");
        sel.useGlobalPath();
        (void)sel.login(0);
        std::string now = hub.getServerPath();
        if (!(now.empty() || now == path) || hub.getNodeID() != "HUBNODE") ++bad;
        if (hub.hasServerPath() && hub.getValidate() < 0) ++bad;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  std::lock_guard<std::mutex> g(fake.mu);
  EXPECT_GT(fake.lookups, 0);
  for (const std::string &p : fake.pathTexts) EXPECT_EQ(p, path);
}

TEST_F(PathTest, DropWithoutSharedPathStillForgetsTheServerPath) {
  WSQL_Hub hub("HUB_TEST", "soap", "HUBTEST", nullptr);
  (void)hub.setServerPath("sqlite:hub.db", "HUBNODE");
  (void)hub.setGlobalPathStatus(150);
  EXPECT_FALSE(hub.hasServerPath());
  EXPECT_EQ(fake.destroyPaths, 0);
}

TEST_F(PathTest, LocalHubGetsTheShortPathAndItsSettingsAtOnce) {
  static const char name[] = "HUB_DEMO";
  struct Case {
    uint32_t anchorFlags;
    uint32_t features;
    int validate;
    bool nls;
  } cases[] = {{0x08000000, 0x110, 3, true}, {0, 0x110, 1, true}, {0, 0x100, 1, false}};
  for (auto &c : cases) {
    gLocal = WSQL_LocalServerView{name, std::strlen(name), 640, 33, c.features, c.anchorFlags};
    WSQL_SetLocalServerSource(localSource);
    WSQL_Hub hub("HUB_DEMO", "soap", "DEMO", nullptr);
    int len = hub.setServerPath("ignored", "HUB_DEMO");
    EXPECT_EQ(hub.getServerPath(), "QV/DS:{SERVER=SRVR01 USER=KSH}");
    EXPECT_EQ(len, static_cast<int>(hub.getServerPath().size()));
    EXPECT_EQ(hub.getValidate(), c.validate);
    EXPECT_EQ(hub.isHubNLS(), c.nls);
    EXPECT_EQ(hub.getNEXVersion(), 640);
    EXPECT_EQ(hub.getNEXBuild(), 33);
  }
  // the same name with another length is another server
  WSQL_Hub other("HUB_DEMO2", "soap", "D2", nullptr);
  (void)other.setServerPath("sqlite:two.db", "HUB_DEMO2");
  EXPECT_EQ(other.getValidate(), 0);
  EXPECT_EQ(std::string(other.getServerPath()),
            "NCS:{SOCKET=sqlite:two.db} QV/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}");
}

TEST_F(PathTest, TheAnchorOfTheRunningServerNamesTheLocalHub) {
  WSQL_LocalServer local{};
  std::snprintf(local.nexName, sizeof local.nexName, "%s", "HUB_DEMO");
  local.nexNameLength = 8;
  local.version = 630;
  local.build = 7;
  local.features = 0x110;
  WSQL_Anchor anchor{};
  anchor.flags = WSQL_ANCHOR_VALIDATE_USERS;
  anchor.localServer = &local;
  WSQL_Anchor *saved = gAnchor;
  gAnchor = &anchor;
  WSQL_Hub hub("HUB_DEMO", "soap", "DEMO", nullptr);
  (void)hub.setServerPath("DEMO", "HUB_DEMO");
  WSQL_Hub remote("HUB_EAST", "soap", "EAST", nullptr);
  (void)remote.setServerPath("sqlite:east.db", "HUB_EAST");
  gAnchor = saved;
  EXPECT_EQ(hub.getServerPath(), "QV/DS:{SERVER=SRVR01 USER=KSH}");
  EXPECT_EQ(hub.getValidate(), 3);
  EXPECT_TRUE(hub.isHubNLS());
  EXPECT_EQ(hub.getNEXBuild(), 7);
  EXPECT_EQ(remote.getValidate(), 0);
}

TEST_F(PathTest, RemoteHubKeepsValidateUntilItsFirstLogin) {
  WSQL_Hub hub("HUB_EAST", "soap", "EAST", nullptr);
  int len = hub.setServerPath("postgresql://db/east", "EASTNODE");
  EXPECT_EQ(len, static_cast<int>(hub.getServerPath().size()));
  EXPECT_EQ(hub.getValidate(), 0);
  EXPECT_EQ(hub.getNodeID(), "EASTNODE");
  fake.attrs[112] = 1;
  DS_SQLSelect sel(&hub, "SELECT A FROM O4SRV.X");
  sel.useGlobalPath();
  ASSERT_EQ(sel.login(0), 0);
  EXPECT_EQ(hub.getValidate(), 3);
}

}  // namespace

namespace {

// The server path of a hub found in the hub directory holds the database URI; its credentials
// never reach the trace.
TEST(ServerPathTraceTest, DatabaseCredentialsAreMasked) {
  std::string file = ::testing::TempDir() + "kshpath_trace_" + std::to_string(getpid()) + ".log";
  std::remove(file.c_str());
  setenv("KSH_TRACE", "0xFF", 1);
  setenv("KSH_TRACE_FILE", file.c_str(), 1);
  KSH_TraceReconfigure();
  {
    WSQL_Hub hub("REMOTE_X", "x", "x", nullptr);
    EXPECT_GT(hub.setServerPath("postgresql://u:TopSecretPW@127.0.0.1:1/db", "NODEX"), 0);
  }
  unsetenv("KSH_TRACE");
  unsetenv("KSH_TRACE_FILE");
  KSH_TraceReconfigure();
  std::FILE *f = std::fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  std::remove(file.c_str());
  EXPECT_NE(text.find("Path to NEX REMOTE_X"), std::string::npos);
  EXPECT_EQ(text.find("TopSecretPW"), std::string::npos);
}

}  // namespace
