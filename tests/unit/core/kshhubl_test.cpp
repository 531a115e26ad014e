// The hub list that requests use: the server's own over gHubList, or one a test installs.
#include "server/hub/kshhubl.h"

#include <gtest/gtest.h>

#include "server/core/kshssrv.h"
#include "server/hub/kshhub.h"

namespace {

// A hub list that ignores its arguments and answers with fixed values. The count in adds and the 5
// from removeHubs prove that a call reached this object and not the server's own list.
struct OneHub final : WSQL_HubList {
  WSQL_Hub *hub = nullptr;
  int adds = 0;
  WSQL_Hub *findHub(const char *) override { return hub; }
  int addHub(const char *, const char *, const char *, const char *) override { return ++adds, 0; }
  int removeHubs(const char *) override { return 5; }
};

TEST(HubListTest, TheServersOwnListFindsRunningHubsAndAnInstalledOneTakesItsPlace) {
  WSQL_Hub demo("HUB_DEMO", "soap", "Demo", nullptr);
  LinkedList list;
  ASSERT_EQ(list.AppendEntry(&demo), 0);
  LinkedList *saved = gHubList;
  gHubList = &list;
  // The own list reads gHubList at the time of the call, and the alias Demo matches whatever its
  // case.
  EXPECT_EQ(WSQL_GetHubList()->findHub("DEMO"), &demo);
  EXPECT_EQ(WSQL_GetHubList()->findHub("other"), nullptr);
  EXPECT_EQ(WSQL_GetHubList()->findHub(nullptr), nullptr);

  WSQL_Hub other("HUB_X", "x", "X", nullptr);
  OneHub fake;
  fake.hub = &other;
  WSQL_SetHubList(&fake);
  EXPECT_EQ(WSQL_GetHubList()->findHub("DEMO"), &other);
  EXPECT_EQ(WSQL_GetHubList()->addHub("N", "s", "a", nullptr), 0);
  EXPECT_EQ(WSQL_GetHubList()->removeHubs("#1"), 5);
  EXPECT_EQ(fake.adds, 1);
  // Null uninstalls the fake, so lookups go to gHubList again; this must come before fake leaves
  // scope.
  WSQL_SetHubList(nullptr);
  EXPECT_EQ(WSQL_GetHubList()->findHub("demo"), &demo);
  gHubList = saved;
  (void)list.RemoveEntry(&demo);
}

}  // namespace
