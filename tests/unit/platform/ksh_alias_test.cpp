/*
 * Checks the table that swaps object addresses for 32-bit handles: reserve issues a handle,
 * convert turns it back into the address and release ends it. Each test has its own table, and the
 * objects are plain ints because only their addresses are compared. The tests go from simple round
 * trips through released handles to eight threads reserving at once.
 */
#include "platform/ksh_alias.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/ksh_rc.h"

TEST(AliasTable, HandlesAreDistinctAndConvertBack) {
  KSH_AliasTable t;
  int a = 0, b = 0;
  uint32_t ha = 0, hb = 0;
  ASSERT_EQ(t.reserve(&a, &ha), KSH_OK);
  ASSERT_EQ(t.reserve(&b, &hb), KSH_OK);
  EXPECT_NE(ha, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(t.convert(ha), &a);
  EXPECT_EQ(t.convert(hb), &b);
  EXPECT_EQ(t.convert(0), nullptr);
  EXPECT_EQ(t.convert(12345678), nullptr);
  EXPECT_EQ(t.count(), 2);
}

TEST(AliasTable, ReleasedHandleNeverFindsALaterObject) {
  KSH_AliasTable t;
  int a = 0;
  uint32_t ha = 0;
  ASSERT_EQ(t.reserve(&a, &ha), KSH_OK);
  EXPECT_EQ(t.release(ha), KSH_OK);
  EXPECT_EQ(t.release(ha), KSH_NOTFOUND);
  EXPECT_EQ(t.convert(ha), nullptr);
  // Even when the same slot is taken again, the old handle stays dead.
  std::vector<int> objs(200);
  for (int &o : objs) {
    uint32_t h = 0;
    ASSERT_EQ(t.reserve(&o, &h), KSH_OK);
    EXPECT_NE(h, ha);
    EXPECT_EQ(t.convert(ha), nullptr);
    ASSERT_EQ(t.release(h), KSH_OK);
  }
  EXPECT_EQ(t.count(), 0);
}

TEST(AliasTable, ConcurrentReserveGivesUniqueLiveHandles) {
  KSH_AliasTable t;
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<int> objs(kThreads * kEach);
  std::vector<std::thread> th;
  for (int i = 0; i < kThreads; ++i)
    th.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        uint32_t h = 0;
        // The table is the only thing the threads contend for: each one appends to its own got[i],
        // so the vectors need no lock.
        if (t.reserve(&objs[i * kEach + j], &h) == KSH_OK) got[i].push_back(h);
      }
    });
  for (auto &x : th) x.join();
  std::set<uint32_t> all;
  for (auto &v : got) all.insert(v.begin(), v.end());
  // The set drops duplicates, so 8 * 500 = 4000 entries mean that no reserve failed and no handle
  // was issued twice. A failed reserve would also shift the positions that the loop below relies
  // on.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  for (int i = 0; i < kThreads; ++i)
    for (int j = 0; j < kEach; ++j) EXPECT_EQ(t.convert(got[i][j]), &objs[i * kEach + j]);
}
