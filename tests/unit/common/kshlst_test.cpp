// Linked list, lock and wait event.
#include "common/kshlst.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Global because the destroy callback receives nothing but the entry's value; SetUp resets it so
// that tests do not see each other's counts.
int gDestroyed = 0;
void countDestroy(void *) { ++gDestroyed; }

struct ListFixture : ::testing::Test {
  void SetUp() override { gDestroyed = 0; }
  int a = 1, b = 2, c = 3;
};

// Next returns null at the end, so this walk suits only lists that hold no null values.
std::vector<void *> values(LinkedList &l) {
  std::vector<void *> out;
  LinkedListIter it(&l);
  while (void *v = it.Next()) out.push_back(v);
  return out;
}

TEST_F(ListFixture, AddAndAppendOrder) {
  LinkedList l;
  ASSERT_EQ(l.AppendEntry(&b), 0);
  // AddEntry puts a in front of the existing b, while AppendEntry places c behind it.
  ASSERT_EQ(l.AddEntry(&a), 0);
  ASSERT_EQ(l.AppendEntry(&c), 0);
  EXPECT_EQ(values(l), (std::vector<void *>{&a, &b, &c}));
  EXPECT_EQ(l.NumEntries(), 3);
}

TEST_F(ListFixture, AddAndAppendOnEmptyGiveOneElementRing) {
  LinkedList l1, l2;
  ASSERT_EQ(l1.AddEntry(&a), 0);
  ASSERT_EQ(l2.AppendEntry(&a), 0);
  for (LinkedList *l : {&l1, &l2}) {
    LinkedListElem *h = l->getHead();
    ASSERT_NE(h, nullptr);
    // The list is a ring: a single element is its own neighbour on both sides, so code walking it
    // must stop at the head, not at null.
    EXPECT_EQ(h->next, h);
    EXPECT_EQ(h->prev, h);
  }
}

TEST_F(ListFixture, RemoveDuringIterationIsDeferred) {
  LinkedList l(countDestroy);
  ASSERT_EQ(l.AppendEntry(&a), 0);
  ASSERT_EQ(l.AppendEntry(&b), 0);
  ASSERT_EQ(l.AppendEntry(&c), 0);
  {
    // The braces matter: the end of this iterator triggers the real unlinking checked after them.
    LinkedListIter it(&l);
    EXPECT_EQ(it.Next(), &a);
    EXPECT_EQ(it.Next(), &b);
    // Removes the entry that Next returned last. It leaves the count and OnList at once, but its
    // destroy callback waits, so the iterator can still step on to c.
    EXPECT_EQ(it.Remove(), 0);
    EXPECT_EQ(it.Next(), &c);
    EXPECT_EQ(gDestroyed, 0);
    EXPECT_FALSE(l.OnList(&b));
    EXPECT_EQ(l.NumEntries(), 2);
  }
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_EQ(values(l), (std::vector<void *>{&a, &c}));
}

TEST_F(ListFixture, TwoIteratorsUnlinkOnlyAfterTheLast) {
  LinkedList l(countDestroy);
  ASSERT_EQ(l.AppendEntry(&a), 0);
  ASSERT_EQ(l.AppendEntry(&b), 0);
  // Allocated on the heap so that the test decides when each iterator ends.
  auto *first = new LinkedListIter(&l);
  auto *second = new LinkedListIter(&l);
  EXPECT_EQ(first->Next(), &a);
  EXPECT_EQ(first->Remove(), 0);
  // Removing through the list itself is deferred in the same way while an iterator is open.
  EXPECT_EQ(l.RemoveEntry(&b), 0);
  delete first;
  EXPECT_EQ(gDestroyed, 0);
  // Both entries are marked as removed by now, so the second iterator passes over them.
  EXPECT_EQ(second->Next(), nullptr);
  delete second;
  EXPECT_EQ(gDestroyed, 2);
  EXPECT_EQ(l.getHead(), nullptr);
}

TEST_F(ListFixture, SamePointerTwiceRemovesFirstOnly) {
  LinkedList l;
  ASSERT_EQ(l.AppendEntry(&a), 0);
  ASSERT_EQ(l.AppendEntry(&b), 0);
  ASSERT_EQ(l.AppendEntry(&a), 0);
  EXPECT_EQ(l.RemoveEntry(&a), 0);
  EXPECT_EQ(values(l), (std::vector<void *>{&b, &a}));
  // The old value comes first and the new one second; c is not in the list, so nothing changes and
  // 5 is returned.
  EXPECT_EQ(l.ChangeValue(&c, &a), 5);
  EXPECT_EQ(l.RemoveEntry(&c), 5);
  EXPECT_EQ(l.ChangeValue(&b, &c), 0);
  EXPECT_EQ(values(l), (std::vector<void *>{&c, &a}));
}

TEST_F(ListFixture, RemoveFirstAndClear) {
  LinkedList l;
  EXPECT_EQ(l.RemoveFirst(), nullptr);
  ASSERT_EQ(l.AppendEntry(&a), 0);
  ASSERT_EQ(l.AppendEntry(&b), 0);
  EXPECT_EQ(l.RemoveFirst(), &a);
  l.Clear();
  EXPECT_EQ(l.NumEntries(), 0);
  EXPECT_EQ(l.getHead(), nullptr);
}

TEST_F(ListFixture, ConcurrentAppendRemoveIterate) {
  LinkedList l;
  // Sized once up front, so the addresses stay valid and no two threads use the same slot: thread
  // t owns t * 1000 to t * 1000 + 999.
  std::vector<int> store(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        void *v = &store[t * 1000 + i];
        ASSERT_EQ(l.AppendEntry(v), 0);
        // Odd entries are removed again, which leaves 500 per thread and 2000 in total.
        if (i % 2) {
          EXPECT_EQ(l.RemoveEntry(v), 0);
        }
        // A short walk that keeps an iterator open while other threads append and remove, so
        // deferred removal is exercised too.
        LinkedListIter it(&l);
        for (int k = 0; k < 3 && it.Next(); ++k) {
        }
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(l.NumEntries(), 2000);
}

TEST(WaitEventTest, PastDeadlineTimesOutUnlessPosted) {
  WaitEvent ev;
  int code = -1;
  // The deadline lies one second in the past, so a wait can succeed only if a post is already
  // there; otherwise it returns 110.
  struct timespec past = WSQL_DeadlineAfterMillis(-1000);
  EXPECT_EQ(ev.timedWait(&code, &past), 110);
  ev.post(7);
  EXPECT_EQ(ev.timedWait(&code, &past), 0);
  EXPECT_EQ(code, 7);
  // one post satisfies exactly one wait
  EXPECT_EQ(ev.timedWait(&code, &past), 110);
}

TEST(WaitEventTest, PostFromAnotherThreadWakesWaiter) {
  WaitEvent ev;
  std::thread t([&] { ev.post(3); });
  int code = 0;
  // The thread may post before or after the wait begins, and both must work. Ten seconds is just
  // an upper limit for a slow machine.
  struct timespec deadline = WSQL_DeadlineAfterMillis(10000);
  EXPECT_EQ(ev.timedWait(&code, &deadline), 0);
  EXPECT_EQ(code, 3);
  t.join();
}

}  // namespace
