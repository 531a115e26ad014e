// The node status and application cache against a scripted hub: one query per name, shared
// members, through-nodes from V rows, the refresh interval, status rows, applications, names
// that do not fit, and many threads at once.
#include "server/hub/kshnode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/hub/kshdsr.h"
#include "server/hub/kshnodesrc.h"
#include "server/hub/kshhub.h"
#include "server/hub/kshsit.h"
#include "unit/support/fake_hubsql.h"

namespace {

const char kStatusSql[] = "SELECT O4ONLINE,ORIGINNODE,PRODUCT FROM O4SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;";
const char kAllNexSql[] =
    "SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"*ALL_NEX\" OR NODELIST = \"*HUB\"";

std::string listSql(const std::string &name) {
  return "SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"" + name + "\"";
}
std::string applSql(const std::string &node) {
  return "SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"" + node + "\")";
}

std::atomic<long> gNow{1000000};
struct timespec testClock() {
  struct timespec t {};
  t.tv_sec = gNow.load();
  return t;
}

// The demo installation, as node-list, status and application rows.
class NodeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSQL_SetCacheClock(testClock);
    gNow = 1000000;
    const std::vector<FakeHubSql::Column> nodeCols = {{452, 32}, {452, 1}};
    fake.results[kAllNexSql] = {nodeCols,
                                {{"HUB_DEMO", "M"}, {"REMOTE_EAST", "M"}, {"REMOTE_WEST", "M"}, {"REMOTE_NORTH", "M"}}};
    fake.results[listSql("*KXX_SYSTEMS")] = {
        nodeCols, {{"hubagent:KXX", "M"}, {"web01:KXX", "M"}, {"web02:KXX", "M"}, {"db01:KXX", "M"}}};
    fake.results[listSql("*WEB_SERVERS")] = {nodeCols, {{"web01:KXX", "M"}, {"web02:KXX", "M"}}};
    fake.results[listSql("web01:KXX")] = {nodeCols, {{"REMOTE_EAST", "V"}}};
    fake.results[listSql("app01:KXX")] = {nodeCols, {{"REMOTE_NORTH", "V"}}};
    fake.results[kStatusSql] = {{{452, 1}, {452, 32}, {452, 2}},
                                {{"Y", "HUB_DEMO", "EM"},
                                 {"Y", "REMOTE_EAST", "SM"},
                                 {"Y", "REMOTE_WEST", "SM"},
                                 {"N", "REMOTE_NORTH", "SM"},
                                 {"Y", "NOT_A_MEMBER", "SM"}}};
    const std::vector<FakeHubSql::Column> applCols = {{452, 8}, {452, 10}, {452, 2}, {452, 16}};
    for (const char *n : {"HUB_DEMO", "REMOTE_EAST", "REMOTE_NORTH"})
      fake.results[applSql(n)] = {applCols, {{"KXX", "06.30", "01", "1260101000000000"}, {"O4SRV", "06.30", "01", ""}}};
    fake.inputs = {{452, 2}, {452, 2}};
  }
  void TearDown() override { WSQL_SetCacheClock(nullptr); }

  FakeHubSql fake;
  WSQL_Hub hub{"HUB_DEMO", "soap", "DEMO", nullptr};
};

TEST_F(NodeCacheTest, TwoLookupsOfOneNameIssueOneQuery) {
  Node *a = hub.lookupCachedNode("web01:KXX");
  Node *b = hub.lookupCachedNode("web01:KXX");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fake.opensOf(listSql("web01:KXX")), 1);
  EXPECT_EQ(fake.opensOf(kAllNexSql), 1);
  EXPECT_STREQ(a->getThrunode(), "REMOTE_EAST");  // from its V row
  // the managing servers of *ALL_NEX are their own through-nodes and are not asked for again
  Node *east = hub.lookupCachedNode("REMOTE_EAST");
  ASSERT_NE(east, nullptr);
  EXPECT_STREQ(east->getThrunode(), "REMOTE_EAST");
  EXPECT_EQ(fake.opensOf(listSql("REMOTE_EAST")), 0);
  // a name that is no node list is cached with no members and itself as through-node
  Node *lone = hub.lookupCachedNode("lonely:KXX");
  ASSERT_NE(lone, nullptr);
  EXPECT_STREQ(lone->getThrunode(), "lonely:KXX");
  EXPECT_EQ(lone->getNodeList(), nullptr);
  EXPECT_EQ(hub.lookupCachedNode("lonely:KXX"), lone);
  EXPECT_EQ(fake.opensOf(listSql("lonely:KXX")), 1);
}

TEST_F(NodeCacheTest, MembersOfTwoListsAreOneNode) {
  Node *all = hub.lookupCachedNode("*KXX_SYSTEMS");
  Node *web = hub.lookupCachedNode("*WEB_SERVERS");
  ASSERT_NE(all, nullptr);
  ASSERT_NE(web, nullptr);
  ASSERT_EQ(all->getMembers()->size(), 4u);
  ASSERT_EQ(web->getMembers()->size(), 2u);
  EXPECT_EQ((*all->getMembers())[1], (*web->getMembers())[0]);
  EXPECT_EQ(all->getNodeList()->NumEntries(), 4);
  // the cache holds each name once: *ALL_NEX with 4 members, two lists, 4 systems
  EXPECT_EQ(hub.getCaches()->nodes->NumEntries(), 1 + 4 + 2 + 4);
}

TEST_F(NodeCacheTest, MemberLookedUpByNameGetsItsOwnThroughNode) {
  Node *web = hub.lookupCachedNode("*WEB_SERVERS");
  ASSERT_NE(web, nullptr);
  Node *member = (*web->getMembers())[0];
  Node *byName = hub.lookupCachedNode("web01:KXX");
  EXPECT_EQ(byName, member);  // the same object, now with its route
  EXPECT_STREQ(byName->getThrunode(), "REMOTE_EAST");
  EXPECT_EQ(fake.opensOf(listSql("web01:KXX")), 1);
  (void)hub.lookupCachedNode("web01:KXX");
  EXPECT_EQ(fake.opensOf(listSql("web01:KXX")), 1);
}

TEST_F(NodeCacheTest, RowsAfterTheFirstOtherTypeAreNotRead) {
  fake.results[listSql("*MIXED")] = {{{452, 32}, {452, 1}},
                                     {{"a:KXX", "M"}, {"b:KXX", " "}, {"a:KXX", "M"}, {"THRU", "V"}, {"c:KXX", "M"}}};
  Node *n = hub.lookupCachedNode("*MIXED");
  ASSERT_NE(n, nullptr);
  ASSERT_NE(n->getMembers(), nullptr);
  ASSERT_EQ(n->getMembers()->size(), 2u);  // a once, b; c after the V row is not read
  EXPECT_STREQ((*n->getMembers())[1]->getName(), "b:KXX");
  EXPECT_STREQ(n->getThrunode(), "THRU");
}

TEST_F(NodeCacheTest, NamesLongerThanANodeNameAreRefusedNeverCut) {
  std::string n32(32, 'n'), n33(33, 'n');
  fake.results[listSql("*LONG")] = {{{448, 40}, {452, 1}}, {{n33, "M"}, {n32, "M"}}};
  EXPECT_EQ(hub.lookupCachedNode(n33.c_str()), nullptr);
  EXPECT_EQ(fake.opensOf(listSql(n33)), 0);
  EXPECT_EQ(fake.opensOf(listSql(n32)), 0);  // not asked for as a cut name either
  Node *list = hub.lookupCachedNode("*LONG");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->getMembers()->size(), 1u);
  EXPECT_EQ(std::string((*list->getMembers())[0]->getName()), n32);
  EXPECT_EQ(hub.lookupCachedNode(""), nullptr);
  EXPECT_EQ(hub.lookupCachedNode(nullptr), nullptr);
}

TEST_F(NodeCacheTest, QuotesInANameStayInsideTheLiteral) {
  Node *n = hub.lookupCachedNode("x\" OR NODELIST = \"*KXX");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(fake.opensOf("SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"x\"\" OR NODELIST = \"\"*KXX\""),
            1);
}

TEST_F(NodeCacheTest, NodeThatCannotBeLoadedLeavesNoEntry) {
  fake.results[listSql("gone:KXX")] = {{{452, 32}, {452, 1}}, {}, 1103};
  EXPECT_EQ(hub.lookupCachedNode("gone:KXX"), nullptr);
  EXPECT_EQ(hub.lookupCachedNode("gone:KXX"), nullptr);
  EXPECT_EQ(fake.opensOf(listSql("gone:KXX")), 2);
}

TEST_F(NodeCacheTest, RefreshRunsAtMostOncePerInterval) {
  EXPECT_EQ(hub.refreshCachedNodeStatus(WSQL_ALL_NEX), 0);
  EXPECT_EQ(fake.opensOf(kStatusSql), 1);
  ASSERT_EQ(fake.inputsOf(kStatusSql).size(), 2u);
  EXPECT_EQ(fake.inputsOf(kStatusSql)[0], "EM");
  EXPECT_EQ(fake.inputsOf(kStatusSql)[1], "SM");
  gNow += 120;
  EXPECT_EQ(hub.refreshCachedNodeStatus(WSQL_ALL_NEX), 0);
  EXPECT_EQ(fake.opensOf(kStatusSql), 1);
  gNow += 1;
  EXPECT_EQ(hub.refreshCachedNodeStatus(WSQL_ALL_NEX), 0);
  EXPECT_EQ(fake.opensOf(kStatusSql), 2);
  EXPECT_EQ(fake.preparesOf(kStatusSql), 1);  // the standing query is made once and reused
  // a list without members has nothing to refresh; an unknown name is no error
  EXPECT_EQ(hub.refreshCachedNodeStatus("lonely:KXX"), 0);
}

TEST_F(NodeCacheTest, StatusRowsSetLettersAndLoadApplicationsOfOnlineMembers) {
  ASSERT_EQ(hub.refreshCachedNodeStatus(WSQL_ALL_NEX), 0);
  Node *hubNode = hub.lookupCachedNode("HUB_DEMO");
  Node *east = hub.lookupCachedNode("REMOTE_EAST");
  Node *west = hub.lookupCachedNode("REMOTE_WEST");
  Node *north = hub.lookupCachedNode("REMOTE_NORTH");
  EXPECT_EQ(hubNode->getOnline(), 'Y');
  EXPECT_EQ(north->getOnline(), 'N');
  EXPECT_NE(east->lookupNodeAppl("KXX"), nullptr);
  EXPECT_EQ(east->lookupNodeAppl("KXY"), nullptr);
  // offline: no application query
  EXPECT_EQ(fake.opensOf(applSql("REMOTE_NORTH")), 0);
  EXPECT_EQ(north->getApplList(), nullptr);
  EXPECT_EQ(north->lookupNodeAppl("KXX"), nullptr);
  // online without application rows: no list, asked again at the next due refresh
  EXPECT_EQ(west->getApplList(), nullptr);
  EXPECT_EQ(fake.opensOf(applSql("REMOTE_WEST")), 1);
  EXPECT_EQ(hub.lookupCachedNode("NOT_A_MEMBER") != nullptr, true);
  gNow += 121;
  ASSERT_EQ(hub.refreshCachedNodeStatus(WSQL_ALL_NEX), 0);
  EXPECT_EQ(fake.opensOf(applSql("REMOTE_WEST")), 2);
  EXPECT_EQ(fake.opensOf(applSql("REMOTE_EAST")), 1);  // loaded once
}

TEST_F(NodeCacheTest, OverlongOriginNodeEndsTheRefreshWithNotFound) {
  fake.results[kStatusSql] = {{{452, 1}, {448, 40}, {452, 2}},
                              {{"Y", "HUB_DEMO", "EM"}, {"Y", std::string(33, 'r'), "SM"}, {"Y", "REMOTE_EAST", "SM"}}};
  EXPECT_EQ(hub.refreshCachedNodeStatus(WSQL_ALL_NEX), 5);
  EXPECT_EQ(hub.lookupCachedNode("HUB_DEMO")->getOnline(), 'Y');
  EXPECT_EQ(hub.lookupCachedNode("REMOTE_EAST")->getOnline(), 0);  // after the bad row: not read
}

TEST_F(NodeCacheTest, StandingQueryIsMadeAgainAfterALostConnection) {
  ASSERT_EQ(hub.refreshCachedNodeStatus(WSQL_ALL_NEX), 0);
  EXPECT_EQ(fake.preparesOf(kStatusSql), 1);
  (void)hub.setGlobalPathStatus(150);
  gNow += 200;
  ASSERT_EQ(hub.refreshCachedNodeStatus(WSQL_ALL_NEX), 0);
  EXPECT_EQ(fake.preparesOf(kStatusSql), 2);
  EXPECT_EQ(fake.lookups, 2);  // the hub was found again
  EXPECT_EQ(fake.opensOf(kStatusSql), 2);
}

TEST_F(NodeCacheTest, FailedStatusQueryIsNotRetriedWithinTheInterval) {
  fake.results[kStatusSql].openStatus = 1103;
  EXPECT_EQ(hub.refreshCachedNodeStatus(WSQL_ALL_NEX), 1103);
  EXPECT_EQ(hub.refreshCachedNodeStatus(WSQL_ALL_NEX), 0);
  EXPECT_EQ(fake.opensOf(kStatusSql), 1);
  // the failed open dropped the standing query's request: the next due refresh makes it anew
  fake.results[kStatusSql].openStatus = 0;
  gNow += 121;
  EXPECT_EQ(hub.refreshCachedNodeStatus(WSQL_ALL_NEX), 0);
  EXPECT_EQ(fake.opensOf(kStatusSql), 2);
  EXPECT_EQ(hub.lookupCachedNode("REMOTE_NORTH")->getOnline(), 'N');
}

TEST_F(NodeCacheTest, NodeSourceGivesRoutesLettersAndApplications) {
  WSQL_NodeSource *src = WSQL_GetNodeSource();
  ASSERT_EQ(src->refresh(&hub, WSQL_ALL_NEX), 0);
  std::vector<WSQL_NodeMember> members;
  ASSERT_TRUE(src->members(&hub, WSQL_ALL_NEX, "KXX", &members));
  ASSERT_EQ(members.size(), 4u);
  struct Want {
    const char *name;
    char online;
    bool hasAppl;
  } want[] = {{"HUB_DEMO", 'Y', true}, {"REMOTE_EAST", 'Y', true}, {"REMOTE_WEST", 'Y', false}, {"REMOTE_NORTH", 'N', false}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(members[i].name, want[i].name);
    EXPECT_EQ(members[i].online, want[i].online) << want[i].name;
    EXPECT_EQ(members[i].hasAppl, want[i].hasAppl) << want[i].name;
  }
  WSQL_NodeInfo info;
  ASSERT_TRUE(src->lookup(&hub, "app01:KXX", &info));
  EXPECT_EQ(info.thrunode, "REMOTE_NORTH");
  ASSERT_TRUE(src->lookup(&hub, "REMOTE_NORTH", &info));
  EXPECT_EQ(info.online, 'N');
  EXPECT_FALSE(src->lookup(&hub, std::string(33, 'x').c_str(), &info));
  EXPECT_FALSE(src->members(&hub, "lonely:KXX", "KXX", &members));
}

TEST(ApplicationTest, NamesAreCutAtTheirWidthAndFirstBlank) {
  Application a("LONGAPPLNAME", 12, "06.30.00.00.1", 13, "011", 3, "12601010000000001", 17);
  EXPECT_STREQ(a.getApplName(), "LONGAPPL");
  EXPECT_STREQ(a.getVersion(), "06.30.00.0");
  EXPECT_STREQ(a.getLevel(), "01");
  EXPECT_STREQ(a.getTimestamp(), "1260101000000000");
  Application b("KX Y    ", 8, "", 0, nullptr, 0, "t", 1);
  EXPECT_STREQ(b.getApplName(), "KX");
  EXPECT_STREQ(b.getLevel(), "");
}

TEST_F(NodeCacheTest, SixtyFourThreadsLookUpRefreshAndAskForTemplates) {
  fake.results["SELECT TEMPLATE, STATE FROM O4SRV.TTMPLSIT WHERE NAME = \"Disk_Space_Low\""] = {
      {{452, 32}, {452, 8}}, {{"DISK_TMPL", "A"}}};
  fake.results["SELECT NAME,NODE FROM O4SRV.TMANOBJS WHERE TEMPLATE = \"DISK_TMPL\""] = {
      {{452, 55}, {452, 64}}, {{"DISK_MO", "web01:KXX,web02:KXX"}, {"ALL_MO", "*KXX_SYSTEMS"}}};
  setenv("KSH_NODE_REFRESH_SECONDS", "0", 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        switch ((t + i) % 4) {
          case 0: {
            Node *n = hub.lookupCachedNode(i % 2 ? "web01:KXX" : "*KXX_SYSTEMS");
            if (n == nullptr) ++failures;
            break;
          }
          case 1:
            gNow += 1;
            if (hub.refreshCachedNodeStatus(WSQL_ALL_NEX) != 0) ++failures;
            break;
          case 2: {
            LinkedList *l = hub.getCachedTempsForSit("Disk_Space_Low");
            if (l == nullptr || l->NumEntries() != 1) ++failures;
            break;
          }
          default: {
            Node *all = hub.lookupCachedNode(WSQL_ALL_NEX);
            if (all == nullptr || all->getMembers() == nullptr) {
              ++failures;
              break;
            }
            for (Node *m : *all->getMembers()) (void)m->lookupNodeAppl("KXX"), (void)m->getOnline();
            break;
          }
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  unsetenv("KSH_NODE_REFRESH_SECONDS");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake.opensOf(kAllNexSql), 1);
  EXPECT_EQ(fake.opensOf(listSql("web01:KXX")), 1);
  EXPECT_EQ(fake.opensOf("SELECT NAME,NODE FROM O4SRV.TMANOBJS WHERE TEMPLATE = \"DISK_TMPL\""), 1);
  EXPECT_EQ(fake.opensOf(applSql("REMOTE_EAST")), 1);
  EXPECT_EQ(hub.getCaches()->nodes->NumEntries(), 1 + 4 + 1 + 4);
}

}  // namespace
