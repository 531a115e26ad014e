// The hub record: names as stored and the access levels of verifyUser.
#include "server/hub/kshhub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

void freeString(void *v) { std::free(v); }

LinkedList *users(std::initializer_list<const char *> names) {
  auto *l = new LinkedList(freeString);
  for (const char *n : names) EXPECT_EQ(l->AppendEntry(strdup(n)), 0);
  return l;
}

TEST(HubRecord, NamesAsStored) {
  struct Case {
    const char *nex, *service, *alias, *suffix;
    const char *wantNex, *wantService;
  } cases[] = {
      {"HUB_A", "SOAP", "soap", nullptr, "HUB_A", "soap"},
      {"HUB_B", "MyService", "B", "ip:1918", "HUB_B[ip:1918]", "myservice"},
      {"HUB_C", nullptr, "C", nullptr, "HUB_C", ""},
      {"HUB_D", "x", "D", "", "HUB_D[]", "x"},
  };
  for (const Case &c : cases) {
    WSQL_Hub hub(c.nex, c.service, c.alias, c.suffix);
    EXPECT_STREQ(hub.getNEXName(), c.wantNex);
    EXPECT_STREQ(hub.getServiceName(), c.wantService);
    EXPECT_STREQ(hub.getAliasName(), c.alias);
    EXPECT_FALSE(hub.threadStarted());
    EXPECT_EQ(*hub.getKDHServer(), nullptr);
    EXPECT_EQ(hub.getValidate(), 0);
    EXPECT_FALSE(hub.isHubNLS());
    EXPECT_EQ(hub.getServerPath(), "");
  }
}

TEST(HubRecord, VerifyUserAccessLevels) {
  struct Case {
    const char *label;
    bool query, update;
    const char *user;
    int want;
  } cases[] = {
      {"no lists: everyone updates", false, false, "anyone", WSQL_ACCESS_UPDATE},
      {"no lists: even no user", false, false, nullptr, WSQL_ACCESS_UPDATE},
      {"query only: listed", true, false, "reader", WSQL_ACCESS_QUERY},
      {"query only: other", true, false, "writer", WSQL_ACCESS_NONE},
      {"query only: no user", true, false, nullptr, WSQL_ACCESS_NONE},
      {"update only: listed", false, true, "writer", WSQL_ACCESS_UPDATE},
      {"update only: other", false, true, "reader", WSQL_ACCESS_NONE},
      {"both: updater", true, true, "writer", WSQL_ACCESS_UPDATE},
      {"both: reader", true, true, "reader", WSQL_ACCESS_QUERY},
      {"both: on both lists", true, true, "both", WSQL_ACCESS_UPDATE},
      {"both: case matters", true, true, "READER", WSQL_ACCESS_NONE},
      {"both: stranger", true, true, "", WSQL_ACCESS_NONE},
  };
  for (const Case &c : cases) {
    WSQL_Hub hub("HUB", "soap", "A", nullptr);
    if (c.query) hub.setQueryUserList(users({"reader", "both"}));
    if (c.update) hub.setUpdateUserList(users({"writer", "both"}));
    EXPECT_EQ(hub.verifyUser(c.user), c.want) << c.label;
  }
}

TEST(HubRecord, ReplacingAListReleasesTheOldOne) {
  WSQL_Hub hub("HUB", "soap", "A", nullptr);
  hub.setQueryUserList(users({"a"}));
  hub.setQueryUserList(users({"b"}));  // the first list is deleted (leak check under the sanitizer)
  EXPECT_EQ(hub.verifyUser("a"), WSQL_ACCESS_NONE);
  EXPECT_EQ(hub.verifyUser("b"), WSQL_ACCESS_QUERY);
}

}  // namespace
