// The host facts that the layers below the start unit read, over the running server's anchor.
#include "server/request/kshhostf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/core/kshstrt.h"

namespace {

// Points the global gAnchor at a chosen anchor for one scope, so a test decides what
// WSQL_GetHostFacts reads. The destructor puts the saved pointer back, also when an ASSERT leaves
// the test early.
struct AnchorSwap {
  explicit AnchorSwap(WSQL_Anchor *anchor) : saved(gAnchor) { gAnchor = anchor; }
  ~AnchorSwap() { gAnchor = saved; }
  WSQL_Anchor *saved;
};

TEST(HostFactsTest, AbsentWithoutAnAnchor) {
  AnchorSwap swap(nullptr);
  WSQL_HostFacts f = WSQL_GetHostFacts();
  EXPECT_FALSE(f.anchored);
  EXPECT_FALSE(f.startMode);
  EXPECT_FALSE(f.hasLocal);
  EXPECT_EQ(f.localName, nullptr);
}

TEST(HostFactsTest, StartModeAndTheHostsOwnServer) {
  struct Case {
    uint32_t anchorFlags;
    uint32_t localFlags;
    bool startMode;
    bool localIsHub;
  };
  // The third row sets a flag other than START mode, so startMode has to come from its own bit and
  // not from the flags being nonzero.
  const Case kCases[] = {
      {WSQL_ANCHOR_START_MODE, 0, true, true},
      {WSQL_ANCHOR_START_MODE, WSQL_LOCAL_NOT_HUB, true, false},
      {WSQL_ANCHOR_VALIDATE_USERS, 0, false, true},
  };
  for (const Case &c : kCases) {
    WSQL_LocalServer local{};
    std::snprintf(local.nexName, sizeof local.nexName, "%s", "HUB_DEMO_LONGER");
    local.nexNameLength = 8;  // the stored length counts, not the terminator
    local.version = 630;
    local.build = 7;
    local.features = 0x110;
    local.flags = c.localFlags;
    WSQL_Anchor anchor{};
    anchor.flags = c.anchorFlags;
    anchor.localServer = &local;
    // Declared after local and anchor, so it is destroyed before them and gAnchor never outlives
    // the stack objects it points to.
    AnchorSwap swap(&anchor);
    WSQL_HostFacts f = WSQL_GetHostFacts();
    EXPECT_TRUE(f.anchored);
    EXPECT_EQ(f.startMode, c.startMode);
    EXPECT_EQ(f.anchorFlags, c.anchorFlags);
    // Must stop the test on failure: the next line builds a string from localName, which is null
    // when there is no local server.
    ASSERT_TRUE(f.hasLocal);
    EXPECT_EQ(std::string(f.localName, f.localNameLength), "HUB_DEMO");
    EXPECT_EQ(f.version, 630);
    EXPECT_EQ(f.build, 7);
    EXPECT_EQ(f.features, 0x110u);
    EXPECT_EQ(f.localIsHub, c.localIsHub);
  }
}

}  // namespace
