// Dispatch: the door of each request and, from the same routing, where it is answered.
#include "server/http/kshdisp.h"

#include <gtest/gtest.h>

namespace {

TEST(DispatchTest, EachRequestHasOneDoorAndFilesAloneAreAnsweredInline) {
  struct Case {
    const char *method;
    const char *query;
    WSQL_Door door;
    bool answerInline;
  };
  const Case kCases[] = {
      {"POST", nullptr, WSQL_DOOR_SOAP, false},
      {"POST", "action=start", WSQL_DOOR_SOAP, false},
      {"GET", "action=start&table=T", WSQL_DOOR_QUERY, false},
      {"GET", "actionx", WSQL_DOOR_QUERY, false},
      {"GET", "xsl=a.xsl", WSQL_DOOR_FILE, true},
      {"GET", nullptr, WSQL_DOOR_FILE, true},
      {"HEAD", "", WSQL_DOOR_FILE, true},
      {"post", nullptr, WSQL_DOOR_FILE, true},  // methods are compared exactly
      {nullptr, "action=start", WSQL_DOOR_QUERY, false},
      {nullptr, nullptr, WSQL_DOOR_FILE, false},  // without a method: the pool
  };
  for (const Case &c : kCases) {
    WSQL_DoorChoice r = WSQL_ChooseDoor(c.method, c.query);
    EXPECT_EQ(r.door, c.door) << (c.method ? c.method : "(null)") << " " << (c.query ? c.query : "(null)");
    EXPECT_EQ(r.answerInline, c.answerInline) << (c.method ? c.method : "(null)") << " " << (c.query ? c.query : "(null)");
  }
}

}  // namespace
