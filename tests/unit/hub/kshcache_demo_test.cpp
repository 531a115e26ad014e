// The hub caches against the real hub engine with a fresh demo hub: the all-targets list of
// online managing servers with the KXX application, the route of a system behind an offline
// server, and the situations of the demo with their managed objects; a counting layer over the
// hub SQL client shows that a second request is answered without a hub query.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server/hub/kshdsr.h"
#include "server/hub/kshnodesrc.h"
#include "server/hub/kshhub.h"
#include "server/hub/kshnode.h"
#include "server/hub/kshsit.h"

namespace {

std::atomic<int> gOpens{0};
const DS_HubSqlApi *gReal = nullptr;
DS_HubSqlApi gCounting;

int32_t countingOpen(HubSql_Handle request, sqlda *input) {
  ++gOpens;
  return gReal->open(request, input);
}

// On each backend of the hub engine: a new SQLite file, or a new schema of the test run's
// PostgreSQL cluster (skipped when the run has none).
class DemoHubTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char *pg = std::getenv("KSH_TEST_PG_URI");
    if (GetParam() == "pg" && (pg == nullptr || *pg == '\0')) GTEST_SKIP() << "KSH_TEST_PG_URI is not set";
    const char *tmp = std::getenv("KSH_TEST_TMP");
    dir_ = std::string(tmp ? tmp : "/tmp") + "/cache_demo_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()), 0);
    std::string uri = GetParam() == "pg" ? std::string(pg) + "?schema=cache_demo_" + std::to_string(getpid())
                                         : "sqlite:" + dir_ + "/demo.db";
    std::string directory = dir_ + "/hubs.txt";
    FILE *fp = std::fopen(directory.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fprintf(fp, "HUB_DEMO HUB_DEMO %s\n", uri.c_str());
    std::fclose(fp);
    setenv("KSH_HUB_DIRECTORY", directory.c_str(), 1);
    setenv("KSH_HUB_DB", uri.c_str(), 1);
    gReal = DS_GetHubSqlApi();
    gCounting = *gReal;
    gCounting.open = countingOpen;
    DS_SetHubSqlApi(&gCounting);
    hub_ = new WSQL_Hub("HUB_DEMO", "soap", "DEMO", nullptr);
  }
  void TearDown() override {
    delete hub_;
    hub_ = nullptr;
    DS_SetHubSqlApi(nullptr);
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
  WSQL_Hub *hub_ = nullptr;
};

std::set<std::string> msOf(SitTemplate *t) {
  std::set<std::string> out;
  LinkedListIter mos(t->getMOList());
  while (void *m = mos.Next()) {
    LinkedListIter ms(static_cast<ManagedObj *>(m)->getMSList());
    while (void *n = ms.Next()) out.insert(static_cast<Node *>(n)->getName());
  }
  return out;
}

TEST_P(DemoHubTest, AllTargetsAreTheOnlineServersWithTheApplication) {
  WSQL_NodeSource *src = WSQL_GetNodeSource();
  ASSERT_EQ(src->refresh(hub_, WSQL_ALL_NEX), 0);
  std::vector<WSQL_NodeMember> members;
  ASSERT_TRUE(src->members(hub_, WSQL_ALL_NEX, "KXX", &members));
  std::set<std::string> at;
  for (auto &m : members)
    if ((m.online == 'Y' || m.name == hub_->getNodeID()) && m.hasAppl) at.insert(m.name);
  EXPECT_EQ(at, (std::set<std::string>{"HUB_DEMO", "REMOTE_EAST", "REMOTE_WEST"}));
  WSQL_NodeInfo info;
  ASSERT_TRUE(src->lookup(hub_, "app01:KXX", &info));
  EXPECT_EQ(info.thrunode, "REMOTE_NORTH");
  ASSERT_TRUE(src->lookup(hub_, info.thrunode.c_str(), &info));
  EXPECT_EQ(info.online, 'N');  // a request for app01:KXX is refused: managing system not online
  ASSERT_TRUE(src->lookup(hub_, "web02:KXX", &info));
  EXPECT_EQ(info.thrunode, "REMOTE_EAST");
  ASSERT_TRUE(src->lookup(hub_, "REMOTE_EAST", &info));
  EXPECT_EQ(info.online, 'Y');
  int opens = gOpens.load();
  ASSERT_TRUE(src->lookup(hub_, "app01:KXX", &info));
  ASSERT_EQ(src->refresh(hub_, WSQL_ALL_NEX), 0);  // within the interval
  EXPECT_EQ(gOpens.load(), opens);
}

TEST_P(DemoHubTest, SituationsOfTheDemoWithTheirManagedObjects) {
  LinkedList *disk = hub_->getCachedTempsForSit("Disk_Space_Low");
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->NumEntries(), 1);
  LinkedListIter it(disk);
  SitTemplate *t = static_cast<SitTemplate *>(it.Next());
  EXPECT_STREQ(t->getTemplate(), "Web_Disk_Checks");
  EXPECT_STREQ(t->getState(), "ACTIVE");
  EXPECT_EQ(msOf(t), (std::set<std::string>{"web01:KXX", "web02:KXX"}));
  LinkedList *cpu = hub_->getCachedTempsForSit("CPU_Busy");
  LinkedList *proc = hub_->getCachedTempsForSit("Process_Down");
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(proc, nullptr);
  LinkedListIter ic(cpu), ip(proc);
  SitTemplate *health = static_cast<SitTemplate *>(ic.Next());
  EXPECT_EQ(health, static_cast<SitTemplate *>(ip.Next()));  // one shared template
  EXPECT_EQ(msOf(health).size(), 6u);                          // the members of *KXX_SYSTEMS
  int opens = gOpens.load();
  EXPECT_EQ(hub_->getCachedTempsForSit("Disk_Space_Low"), disk);
  EXPECT_EQ(hub_->getCachedTempsForSit("CPU_Busy"), cpu);
  EXPECT_EQ(hub_->getCachedTempsForSit("No_Such_Situation"), nullptr);
  EXPECT_EQ(hub_->getCachedTempsForSit("No_Such_Situation"), nullptr);
  EXPECT_EQ(gOpens.load(), opens + 1);  // only the unknown situation, once
}

TEST_P(DemoHubTest, SixtyFourThreadsOnTheRealHubAtOnce) {
  setenv("KSH_NODE_REFRESH_SECONDS", "0", 1);  // every second a refresh is due
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const char *names[] = {"web01:KXX", "app01:KXX", "*KXX_SYSTEMS", "*WEB_SERVERS", "REMOTE_WEST"};
  for (int t = 0; t < 64; ++t)
    threads.emplace_back([&, t] {
      WSQL_NodeSource *src = WSQL_GetNodeSource();
      for (int i = 0; i < 20; ++i) {
        WSQL_NodeInfo info;
        std::vector<WSQL_NodeMember> members;
        switch ((t + i) % 4) {
          case 0:
            if (!src->lookup(hub_, names[(t + i) % 5], &info)) ++failures;
            break;
          case 1:
            if (src->refresh(hub_, WSQL_ALL_NEX) != 0) ++failures;
            break;
          case 2:
            if (hub_->getCachedTempsForSit(i % 2 ? "CPU_Busy" : "Disk_Space_Low") == nullptr) ++failures;
            break;
          default:
            if (!src->members(hub_, WSQL_ALL_NEX, "KXX", &members) || members.size() != 4) ++failures;
            break;
        }
      }
    });
  for (auto &th : threads) th.join();
  unsetenv("KSH_NODE_REFRESH_SECONDS");
  EXPECT_EQ(failures.load(), 0);
  WSQL_NodeInfo info;
  ASSERT_TRUE(WSQL_GetNodeSource()->lookup(hub_, "REMOTE_NORTH", &info));
  EXPECT_EQ(info.online, 'N');
  // *ALL_NEX and its four servers, *KXX_SYSTEMS and its six systems, *WEB_SERVERS, each once
  EXPECT_EQ(hub_->getCaches()->nodes->NumEntries(), 1 + 4 + 1 + 6 + 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, DemoHubTest, ::testing::Values(std::string("sqlite"), std::string("pg")),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace
