// Situations, templates and managed objects against a scripted hub: caching of situations and
// shared templates, the managed systems of "A,B", "A,A" and node lists, trailing blanks, names
// that do not fit, and failures that are not remembered.
#include "server/hub/kshsit.h"

#include <gtest/gtest.h>

#include <string>

#include "server/hub/kshhub.h"
#include "server/hub/kshnode.h"
#include "unit/support/fake_hubsql.h"

namespace {

std::string tmplSql(const std::string &sit) {
  return "SELECT TEMPLATE, STATE FROM O4SRV.TTMPLSIT WHERE NAME = \"" + sit + "\"";
}
std::string moSql(const std::string &t) { return "SELECT NAME,NODE FROM O4SRV.TMANOBJS WHERE TEMPLATE = \"" + t + "\""; }
std::string listSql(const std::string &name) {
  return "SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"" + name + "\"";
}

std::vector<std::string> msNames(ManagedObj *mo) {
  std::vector<std::string> out;
  LinkedListIter it(mo->getMSList());
  while (void *v = it.Next()) out.push_back(static_cast<Node *>(v)->getName());
  return out;
}

ManagedObj *moAt(SitTemplate *t, int i) {
  LinkedListIter it(t->getMOList());
  void *v = nullptr;
  for (int k = 0; k <= i; ++k) v = it.Next();
  return static_cast<ManagedObj *>(v);
}

class SitCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<FakeHubSql::Column> tcols = {{452, 40}, {452, 8}}, mcols = {{448, 64}, {452, 64}},
                                          ncols = {{452, 32}, {452, 1}};
    fake.results["SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"*ALL_NEX\" OR NODELIST = \"*HUB\""] = {
        ncols, {{"HUB_DEMO", "M"}}};
    fake.results[listSql("*WEB_SERVERS")] = {ncols, {{"web01:KXX", "M"}, {"web02:KXX", "M"}}};
    fake.results[tmplSql("Disk_Space_Low")] = {tcols, {{"DISK_TMPL   ", "A"}, {"EMPTY_TMPL", "B"}}};
    fake.results[tmplSql("Disk_Full")] = {tcols, {{"DISK_TMPL", "C"}, {"EMPTY_TMPL", "B"}}};
    fake.results[moSql("DISK_TMPL")] = {mcols,
                                        {{"PAIR_MO", "web01:KXX,web02:KXX"},
                                         {"TWICE_MO", "db01:KXX,db01:KXX"},
                                         {"LIST_MO", "*WEB_SERVERS,web01:KXX"},
                                         {"SKIPPED_MO", " web03:KXX"}}};
    fake.results[moSql("EMPTY_TMPL")] = {mcols, {}};
  }
  FakeHubSql fake;
  WSQL_Hub hub{"HUB_DEMO", "soap", "DEMO", nullptr};
};

TEST_F(SitCacheTest, SecondRequestForASituationIsAnsweredFromTheCache) {
  LinkedList *a = hub.getCachedTempsForSit("Disk_Space_Low");
  LinkedList *b = hub.getCachedTempsForSit("Disk_Space_Low");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fake.opensOf(tmplSql("Disk_Space_Low")), 1);
  // a situation without templates is cached as such
  EXPECT_EQ(hub.getCachedTempsForSit("Process_Down"), nullptr);
  EXPECT_EQ(hub.getCachedTempsForSit("Process_Down"), nullptr);
  EXPECT_EQ(fake.opensOf(tmplSql("Process_Down")), 1);
}

TEST_F(SitCacheTest, SituationsShareTemplatesAndTheirManagedObjectsAreReadOnce) {
  LinkedList *a = hub.getCachedTempsForSit("Disk_Space_Low");
  LinkedList *b = hub.getCachedTempsForSit("Disk_Full");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(a->NumEntries(), 1);  // the template without managed objects is in neither list
  ASSERT_EQ(b->NumEntries(), 1);
  LinkedListIter ia(a), ib(b);
  SitTemplate *ta = static_cast<SitTemplate *>(ia.Next());
  SitTemplate *tb = static_cast<SitTemplate *>(ib.Next());
  EXPECT_EQ(ta, tb);
  EXPECT_STREQ(ta->getTemplate(), "DISK_TMPL");  // trailing blanks removed, matched without them
  EXPECT_STREQ(ta->getState(), "A");
  EXPECT_EQ(fake.opensOf(moSql("DISK_TMPL")), 1);
  EXPECT_EQ(fake.opensOf(moSql("EMPTY_TMPL")), 1);
  EXPECT_EQ(hub.getCaches()->templates->NumEntries(), 2);
}

TEST_F(SitCacheTest, ManagedSystemsOfPairsRepeatsAndNodeLists) {
  LinkedList *l = hub.getCachedTempsForSit("Disk_Space_Low");
  ASSERT_NE(l, nullptr);
  LinkedListIter it(l);
  SitTemplate *t = static_cast<SitTemplate *>(it.Next());
  ASSERT_EQ(t->getMOList()->NumEntries(), 3);  // the row whose NODE begins with a blank is left out
  ManagedObj *pair = moAt(t, 0);
  EXPECT_STREQ(pair->getName(), "PAIR_MO");
  EXPECT_STREQ(pair->getNode(), "web01:KXX,web02:KXX");  // the text stays whole
  EXPECT_EQ(msNames(pair), (std::vector<std::string>{"web01:KXX", "web02:KXX"}));
  EXPECT_EQ(msNames(moAt(t, 1)), (std::vector<std::string>{"db01:KXX", "db01:KXX"}));
  // a node list adds its members, each once, and a later piece naming a member again is appended
  EXPECT_EQ(msNames(moAt(t, 2)), (std::vector<std::string>{"web01:KXX", "web02:KXX", "web01:KXX"}));
  // the managed systems are the node cache's own nodes
  LinkedListIter ms(pair->getMSList());
  EXPECT_EQ(static_cast<Node *>(ms.Next()), hub.lookupCachedNode("web01:KXX"));
}

TEST(ManagedObjTest, NodeListMembersAreAddedOnce) {
  Node list("*L"), a("a"), b("b");
  LinkedList *members = new LinkedList();
  ASSERT_EQ(members->AppendEntry(&a), 0);
  ASSERT_EQ(members->AppendEntry(&b), 0);
  list.addNodeList(members);
  ManagedObj mo("MO", 2, "*L", 2);
  mo.addMS(&a);
  mo.addMS(&list);
  mo.addMS(&list);
  EXPECT_EQ(msNames(&mo), (std::vector<std::string>{"a", "b"}));
  mo.addMS(&a);  // a plain node is appended without a check
  EXPECT_EQ(mo.getMSList()->NumEntries(), 3);
}

TEST_F(SitCacheTest, NamesLongerThanTheirFieldsAreRefusedNeverCut) {
  std::string t33(33, 't'), t32(32, 't'), m56(56, 'm'), m55(55, 'm');
  fake.results[tmplSql("Long_Names")] = {{{448, 40}, {452, 8}}, {{t33, "A"}, {t32, "A"}}};
  fake.results[moSql(t32)] = {{{448, 64}, {452, 64}}, {{m56, "web01:KXX"}, {m55, "web02:KXX"}}};
  LinkedList *l = hub.getCachedTempsForSit("Long_Names");
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->NumEntries(), 1);
  LinkedListIter it(l);
  SitTemplate *t = static_cast<SitTemplate *>(it.Next());
  EXPECT_EQ(std::string(t->getTemplate()), t32);
  ASSERT_EQ(t->getMOList()->NumEntries(), 1);
  EXPECT_EQ(std::string(moAt(t, 0)->getName()), m55);
  EXPECT_EQ(fake.opensOf(moSql(t33)), 0);
}

TEST_F(SitCacheTest, FailedQueriesAreNotRemembered) {
  fake.results[tmplSql("Flaky")] = {{{452, 32}, {452, 8}}, {{"FLAKY_TMPL", "A"}}, 150};
  fake.results[moSql("FLAKY_TMPL")] = {{{448, 64}, {452, 64}}, {{"MO", "web01:KXX"}}};
  EXPECT_EQ(hub.getCachedTempsForSit("Flaky"), nullptr);
  fake.results[tmplSql("Flaky")].openStatus = 0;
  fake.results[moSql("FLAKY_TMPL")].openStatus = 1103;
  EXPECT_EQ(hub.getCachedTempsForSit("Flaky"), nullptr);
  fake.results[moSql("FLAKY_TMPL")].openStatus = 0;
  LinkedList *l = hub.getCachedTempsForSit("Flaky");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->NumEntries(), 1);
  EXPECT_EQ(fake.opensOf(tmplSql("Flaky")), 3);
  EXPECT_EQ(hub.getCachedTempsForSit("Flaky"), l);
  EXPECT_EQ(fake.opensOf(tmplSql("Flaky")), 3);
}

}  // namespace
