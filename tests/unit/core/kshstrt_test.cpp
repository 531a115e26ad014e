// Start and stop: the start modes, the host's VALIDATE setting, the listening notice, and the
// bounded wait of kshstop.
#include "server/core/kshstrti.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ksh_trace.h"
#include "server/core/kshssrv.h"
#include "unit/core/tempdir.h"

namespace {

// A scripted host: the local server it describes, its VALIDATE setting, and what it heard.
struct FakeHost {
  bool describes = true;
  bool nullDescriptor = false;
  const char *validate = "NO";
  WSQL_LocalServer local{};
  std::mutex mu;
  std::condition_variable cv;
  int listeningCalls = 0;
  int port = -1;
  std::string failure;

  static int getLocalServer(void *h, uint64_t *handle, WSQL_LocalServer **ls) {
    auto *self = static_cast<FakeHost *>(h);
    if (!self->describes) return 1;
    *handle = 42;
    *ls = self->nullDescriptor ? nullptr : &self->local;
    return 0;
  }
  static int testSetting(void *h, const char *name, const char *value) {
    auto *self = static_cast<FakeHost *>(h);
    return std::strcmp(name, "VALIDATE") == 0 && std::strcmp(self->validate, value) == 0 ? 0 : 1;
  }
  static void listening(void *h, const char *, int port) {
    auto *self = static_cast<FakeHost *>(h);
    std::lock_guard<std::mutex> g(self->mu);
    ++self->listeningCalls;
    self->port = port;
    self->cv.notify_all();
  }
  static void startFailed(void *h, const char *message) {
    auto *self = static_cast<FakeHost *>(h);
    std::lock_guard<std::mutex> g(self->mu);
    self->failure = message;
    self->cv.notify_all();
  }
  bool waitListening(int seconds) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(seconds), [this] { return listeningCalls > 0 || !failure.empty(); }) &&
           listeningCalls > 0;
  }
};

struct StartFixture : ::testing::Test {
  TempFileDirectory tmp;
  FakeHost host;
  WSQL_Anchor anchor{};
  std::string traceFile;

  void SetUp() override {
    ::setenv("KSH_HTTP_PORT", "0", 1);
    ::setenv("KSH_HTTP_BIND", "127.0.0.1", 1);
    ::setenv("KSH_STOP_WAIT", "1", 1);
    ::unsetenv("KSH_HUB_FILE");
    traceFile = tmp.home() + "/trace.log";
    ::setenv("KSH_TRACE_FILE", traceFile.c_str(), 1);
    ::setenv("KSH_TRACE", "*=0x91,kshhub=0xD1", 1);
    KSH_TraceReconfigure();
    std::snprintf(host.local.nexName, sizeof host.local.nexName, "HUB_T");
    host.local.nexNameLength = 5;
    std::snprintf(host.local.alias, sizeof host.local.alias, "HUB_T");
    WSQL_HostContext ctx{&host, FakeHost::getLocalServer, FakeHost::testSetting, FakeHost::listening,
                         FakeHost::startFailed};
    kshSetHostContext(&ctx);
  }
  void TearDown() override {
    kshSetHostContext(nullptr);
    ::unsetenv("KSH_TRACE_FILE");
    ::unsetenv("KSH_TRACE");
    KSH_TraceReconfigure();
  }
  void resetAnchor() {
    anchor.flags = 0;
    anchor.hostHandle = 0;
    anchor.localServer = nullptr;
    setParm(nullptr);
  }
  void setParm(const char *p) {
    anchor.parmPresent = p != nullptr;
    std::memset(anchor.parm, 0, sizeof anchor.parm);
    if (p) std::snprintf(anchor.parm, sizeof anchor.parm, "%s", p);
  }
  std::string trace() {
    std::ifstream f(traceFile);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static long long millisSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  }
};

TEST_F(StartFixture, StartModeInAnyCaseServesUntilStopped) {
  for (const char *parm : {"START", "start", "StArT"}) {
    resetAnchor();
    host.listeningCalls = 0;
    setParm(parm);
    std::thread server([this] { EXPECT_EQ(kshstart(&anchor), 0); });
    ASSERT_TRUE(host.waitListening(30)) << parm << " failure: " << host.failure;
    EXPECT_GT(host.port, 0);
    EXPECT_NE(anchor.flags & WSQL_ANCHOR_START_MODE, 0u) << parm;
    EXPECT_EQ(anchor.hostHandle, 42u);
    EXPECT_EQ(gAnchor, &anchor);
    ASSERT_NE(searchHubList("hub_t"), nullptr);  // the local hub, served as "soap"
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kshstop(&anchor), 0);
    server.join();
    EXPECT_LT(millisSince(t0), 5000) << "the main thread posts; kshstop must not wait out its bound";
    EXPECT_EQ(host.listeningCalls, 1);
  }
  std::string t = trace();
  EXPECT_NE(t.find("Wait Complete for Server main thread rc = 0"), std::string::npos);
  // hubs are destroyed only once the services (and the requests they were running) are down
  size_t stopped = t.find("Hub services stopped");
  size_t destroyed = t.find("Destroy hub HUB_T");
  ASSERT_NE(stopped, std::string::npos);
  ASSERT_NE(destroyed, std::string::npos);
  EXPECT_LT(stopped, destroyed);
}

TEST_F(StartFixture, ValidateSettingSetsClearsOrLeavesTheBit) {
  struct Case {
    const char *validate;
    uint32_t preset;
    bool want;
  } cases[] = {{"YES", 0, true}, {"NO", WSQL_ANCHOR_VALIDATE_USERS, false}, {"MAYBE", WSQL_ANCHOR_VALIDATE_USERS, true},
               {"MAYBE", 0, false}};
  for (const Case &c : cases) {
    host.validate = c.validate;
    host.nullDescriptor = true;  // no local hub: the main thread ends at once
    resetAnchor();
    anchor.flags = c.preset | 0x1;  // a host bit that must survive
    setParm("START");
    EXPECT_EQ(kshstart(&anchor), 0);
    EXPECT_EQ((anchor.flags & WSQL_ANCHOR_VALIDATE_USERS) != 0, c.want) << c.validate;
    EXPECT_NE(anchor.flags & 0x1, 0u);
    EXPECT_EQ(kshstop(&anchor), 0);
  }
}

TEST_F(StartFixture, NoHubListInStartModePostsAtOnce) {
  host.nullDescriptor = true;
  setParm("START");
  EXPECT_EQ(kshstart(&anchor), 0);  // returns: nothing to serve
  EXPECT_NE(trace().find("Error : No hub list"), std::string::npos);
  EXPECT_EQ(host.failure, "no hub to serve");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kshstop(&anchor), 0);
  EXPECT_LT(millisSince(t0), 5000);
  EXPECT_NE(trace().find("Wait Complete for Server main thread rc = 0"), std::string::npos);  // posted
}

TEST_F(StartFixture, UnsupportedParmStartsNothingAndStopStillReturns) {
  for (const char *parm : {"bogus", "", "STARTX"}) {
    setParm(parm);
    gHubList = nullptr;
    EXPECT_EQ(kshstart(&anchor), 0);
    EXPECT_EQ(gHubList, nullptr) << parm;
    EXPECT_EQ(anchor.flags & WSQL_ANCHOR_START_MODE, 0u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kshstop(&anchor), 0);
    EXPECT_LT(millisSince(t0), 5000) << "nothing started, nothing to wait for";
  }
  std::string t = trace();
  EXPECT_NE(t.find("*** Error *** Unsupported parm 'bogus'"), std::string::npos);
  EXPECT_NE(t.find("Server was not started; no wait for the main thread"), std::string::npos);
  EXPECT_EQ(t.find("Wait Complete"), std::string::npos);
}

TEST_F(StartFixture, HostThatCannotDescribeItsServerStartsNothing) {
  host.describes = false;
  setParm("START");
  EXPECT_EQ(kshstart(&anchor), 0);
  EXPECT_EQ(anchor.flags & WSQL_ANCHOR_START_MODE, 0u);
  EXPECT_EQ(host.listeningCalls, 0);
  kshSetHostContext(nullptr);  // no host context at all: the same
  EXPECT_EQ(kshstart(&anchor), 0);
  EXPECT_EQ(anchor.flags & WSQL_ANCHOR_START_MODE, 0u);
  EXPECT_EQ(kshstop(&anchor), 0);
}

TEST_F(StartFixture, TestModeStopWaitsOnlyItsBound) {
  // "test" in any case: served from the sites-file hub; nobody posts, so kshstop waits out its
  // bound (KSH_STOP_WAIT=1 second here) and returns.
  tmp.write("kshxhubs.xml", "<ENTERPRISE><HUB><NEX_Name>HUB_F</NEX_Name><Alias>f</Alias></HUB></ENTERPRISE>");
  setParm("Test");
  std::thread server([this] { EXPECT_EQ(kshstart(&anchor), 0); });
  ASSERT_TRUE(host.waitListening(30)) << host.failure;
  EXPECT_EQ(anchor.flags & WSQL_ANCHOR_START_MODE, 0u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kshstop(&anchor), 0);
  long long waited = millisSince(t0);
  EXPECT_GE(waited, 900);
  EXPECT_LT(waited, 20000);
  server.join();
  EXPECT_NE(trace().find("Wait Complete for Server main thread rc = 110"), std::string::npos);
  EXPECT_NE(trace().find("Thread for hub f HUB_F has terminated."), std::string::npos);
}

TEST_F(StartFixture, ServerThreadWithoutAnchorServesTheFileAndStops) {
  tmp.write("kshxhubs.xml", "<ENTERPRISE><HUB><NEX_Name>HUB_G</NEX_Name><Alias>g</Alias></HUB></ENTERPRISE>");
  ASSERT_EQ(startServerThread(), 0);
  ASSERT_TRUE(host.waitListening(30)) << host.failure;
  EXPECT_EQ(gAnchor, nullptr);
  ASSERT_NE(searchHubList("G"), nullptr);
  EXPECT_EQ(stopServer(nullptr), 0);  // no anchor: nothing to wait on
  // the detached main thread joins the hub and takes it off the list
  for (int i = 0; i < 200 && searchHubList("g") != nullptr; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(searchHubList("g"), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the thread leave startServer
}

TEST_F(StartFixture, StopWaitSettingHasADefaultAndIgnoresNonsense) {
  ::unsetenv("KSH_STOP_WAIT");
  EXPECT_EQ(WSQL_StopWaitMillis(), 120000);
  ::setenv("KSH_STOP_WAIT", "3", 1);
  EXPECT_EQ(WSQL_StopWaitMillis(), 3000);
  ::setenv("KSH_STOP_WAIT", "-4", 1);
  EXPECT_EQ(WSQL_StopWaitMillis(), 120000);
  ::setenv("KSH_STOP_WAIT", "soon", 1);
  EXPECT_EQ(WSQL_StopWaitMillis(), 120000);
}

TEST_F(StartFixture, ListeningIsReportedOncePerRun) {
  WSQL_NotifyListening("127.0.0.1", 1234);
  WSQL_NotifyListening("127.0.0.1", 5678);
  EXPECT_LE(host.listeningCalls, 1);  // once per run (a first run of this process reports here)
}

TEST_F(StartFixture, FileDirectoryComesFromTheSetting) {
  host.nullDescriptor = true;
  setParm("START");
  ::setenv("KSH_DIRECTORY", (tmp.home() + "/Other").c_str(), 1);
  EXPECT_EQ(kshstart(&anchor), 0);
  EXPECT_EQ(std::string(WSQL_FileDirectory), tmp.home() + "/Other");
  EXPECT_EQ(kshstop(&anchor), 0);
}

}  // namespace
