/*
 * Tests the life of a WSQL_Request: registration, parking and resuming by handle and credentials,
 * expiry, completion through the hub's exit, shutdown, and turning hub rows into objects. The
 * fixture starts the registry with short expiry times and answers statements from a fake hub SQL
 * client. persisted() brings a request to the started state, deactiveRequest() parks it, and
 * locateRequest() hands it back active with a new writer. Done() comes before a delete. A parked
 * request may be deleted by the expiry thread, so only its saved handle is good for finding it
 * later.
 */
#include "server/exec/kshreq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/kshrc.h"
#include "platform/ksh_sys.h"
#include "server/hub/kshdsr.h"
#include "server/hub/kshnode.h"
#include "server/hub/kshsit.h"
#include "unit/exec/reqfixture.h"
#include "unit/support/fake_hubsql.h"

namespace {

// Key into the fake's results, so it has to equal the generated statement character for character,
// including the catalog's column order and the trailing blank.
const char kDiskSelect[] = "SELECT ORIGINNODE,MOUNTPT,FREEMB,FREEPCT,STATUS FROM KXX.DISK ";

}  // namespace

class Registry : public RequestTest {
 protected:
  void SetUp() override {
    // Both variables are set before the base SetUp and initialize() run, so that the one-second
    // times are in place when the registry starts.
    setenv("KSH_REQUEST_EXPIRY", "1", 1);
    setenv("KSH_REQUEST_SCOUT", "1", 1);
    RequestTest::SetUp();
    ASSERT_EQ(WSQL_Request::initialize(), 0);
    FakeHubSql::Result disk;
    disk.columns = {{452, 32, "ORIGINNODE"}};
    disk.rows = {{"hubagent:KXX"}};
    hubsql.results[kDiskSelect] = disk;
  }
  void TearDown() override {
    WSQL_Request::terminate();
    // hubsql is a member of this class and is destroyed before the base fixture's members.
    // Resetting the hub here lets it go while the fake client still exists.
    hub.reset();
    RequestTest::TearDown();
  }
  // A persisted SOAP query of user, initialised and started; record (the fixture's own unless
  // given) must outlive the request.
  WSQL_Request *persisted(const char *user, FakeWriter *w, const char *password = "",
                          WSQL_Request_t *record = nullptr) {
    if (record == nullptr) record = &rec;
    WSQL_ClearRequestRecord(record);
    record->table = "KXX.DISK";
    record->methods = QV_M_GET;
    record->requestType = QV_T_SOAPMETHOD;
    // Together with the SOAP method type this makes the request persisted, so it can be parked and
    // found again by handle.
    record->elements = QV_E_PERSIST;
    WSQL_RecSetText(record->userid, user);
    WSQL_RecSetText(record->password, password);
    WSQL_Request *r = new WSQL_Request(hub.get(), w);
    // EXPECT is used because a googletest ASSERT returns without a value and so cannot stand in a
    // function that returns a pointer.
    EXPECT_EQ(r->InitReq(record, "start"), 0);
    EXPECT_EQ(r->Start(), 0);
    return r;
  }
  FakeHubSql hubsql;
};

TEST_F(Registry, HandlesAreDistinctAndDieWithTheRequest) {
  auto *a = new WSQL_Request(hub.get(), &writer);
  auto *b = new WSQL_Request(hub.get(), &writer);
  EXPECT_NE(a->getHandle(), b->getHandle());
  EXPECT_EQ(WSQL_Request::registeredCount(), 2);
  // Saved before the delete, because the handle cannot be read from the object afterwards.
  uint32_t ha = a->getHandle();
  delete a;
  EXPECT_EQ(WSQL_Request::registeredCount(), 1);
  EXPECT_EQ(WSQL_Request::locateRequest(ha, &writer, "", ""), nullptr);
  delete b;
  EXPECT_EQ(WSQL_Request::registeredCount(), 0);
}

// A resume needs two things: the request must be parked, and the caller must give the creator's
// user. The same object then comes back, active and bound to the caller's writer.
TEST_F(Registry, PersistedRequestResumesOnlyForItsOwnUser) {
  FakeWriter w1;
  WSQL_Request *r = persisted("alice", &w1);
  EXPECT_TRUE(r->isPersisted());
  EXPECT_TRUE(r->getType() & WSQL_RT_ASYNC);
  uint32_t h = r->getHandle();
  EXPECT_EQ(WSQL_Request::locateRequest(h, &writer, "alice", ""), nullptr);  // still active
  r->deactiveRequest();
  FakeWriter w2;
  EXPECT_EQ(WSQL_Request::locateRequest(h, &w2, "mallory", ""), nullptr);
  EXPECT_EQ(WSQL_Request::locateRequest(h, &w2, nullptr, nullptr), nullptr);
  // The refused calls before this one left the request parked; otherwise this call would find it
  // active and get null, as the first lookup did.
  EXPECT_EQ(WSQL_Request::locateRequest(h, &w2, "alice", ""), r);
  EXPECT_TRUE(r->isActive());
  EXPECT_EQ(r->getServer(), &w2);
  r->Done(0);
  delete r;
}

TEST_F(Registry, PersistedRequestAnswersOnlyItsCreatorsCredentials) {
  FakeWriter w1;
  WSQL_Request *r = persisted("U", &w1, "P");
  uint32_t h = r->getHandle();
  r->deactiveRequest();
  FakeWriter w2;
  struct Case {
    const char *userid, *password;
  } refused[] = {{"U", "wrong"}, {"U", ""}, {"U", nullptr}, {"V", "P"}, {"u", "P"}, {"U", "p"},
                 {"U", "P "},    {"U", "PP"}, {"", ""},     {nullptr, nullptr}};
  // Covers a wrong, empty and null password, another user, a change of case on either side, a
  // trailing blank, a longer password that starts with the right one, and no credentials at all.
  for (const Case &c : refused) {
    EXPECT_EQ(WSQL_Request::locateRequest(h, &w2, c.userid, c.password), nullptr)
        << (c.userid ? c.userid : "(null)") << "/" << (c.password ? c.password : "(null)");
    // A refused caller must not leave the request active, or its real owner would be locked out by
    // the active check.
    EXPECT_FALSE(r->isActive());
  }
  EXPECT_EQ(WSQL_Request::locateRequest(h, &w2, "U", "P"), r);
  EXPECT_TRUE(r->isActive());
  r->Done(0);
  delete r;

  // both fields are compared to their full 16 characters
  FakeWriter w3;
  r = persisted("0123456789abcdef", &w3, "fedcba9876543210");
  h = r->getHandle();
  r->deactiveRequest();
  // Differs from the real password only in the 16th character, so a comparison that stopped after
  // 15 would wrongly accept it.
  EXPECT_EQ(WSQL_Request::locateRequest(h, &w2, "0123456789abcdef", "fedcba987654321X"), nullptr);
  EXPECT_EQ(WSQL_Request::locateRequest(h, &w2, "0123456789abcdef", "fedcba9876543210"), r);
  r->Done(0);
  delete r;
}

TEST_F(Registry, CompletionExitWakesTheFetchAndTheAnswerCarriesTheHandle) {
  FakeWriter w;
  WSQL_Request *r = persisted("alice", &w);
  // Start() leaves one exit with the fake hub. The test calls it by hand to play the hub's part
  // and choose the moment of completion.
  ASSERT_EQ(hubsql.exits.size(), 1u);
  HubSql_Exit exit = hubsql.exits[0];
  // The completer holds the exit back until the request shows WAITING, so the test covers waking a
  // fetch rather than finding the answer already there.
  std::thread completer([&] {
    while (!(r->getStatus() & WSQL_RS_WAITING)) KSH_SleepMillis(5);
    exit.fn(exit.arg, 0);
  });
  EXPECT_EQ(r->Fetch("start", false), 0);
  completer.join();
  const std::string head = "<TABLE name=\"KXX.DISK\" handle=\"" + std::to_string(r->getHandle()) + "\">";
  const char *text = w.getBuffer()->text();
  // rfind with position 0 tests whether the text starts with head.
  EXPECT_EQ(std::string(text).rfind(head, 0), 0u) << text;
  EXPECT_NE(std::string(text).find("<System_Name>hubagent:KXX</System_Name>"), std::string::npos);
  r->deactiveRequest();
  // A stale exit for a request that is gone is ignored.
  WSQL_Request *gone = r;
  r->Done(0);
  delete r;
  // The pointer is dangling by now, so only its value can be used: the exit has to be matched
  // against the registered requests before anything is read through it.
  WSQL_Request::Exit(gone, 0);
}

TEST_F(Registry, ExpiredParkedRequestIsDeletedActiveOneIsNot) {
  FakeWriter w;
  // The expiry thread deletes this one, so the test must not touch or delete it after parking it.
  WSQL_Request *parked = persisted("alice", &w);
  parked->deactiveRequest();
  FakeWriter w2;
  WSQL_Request *active = persisted("bob", &w2);
  WSQL_Request *plain = new WSQL_Request(hub.get(), &writer);
  EXPECT_EQ(WSQL_Request::registeredCount(), 3);
  // Six seconds is only the upper limit for a one-second expiry and a one-second scout pass; the
  // loop ends as soon as the count drops to 2.
  int64_t until = KSH_MonotonicMillis() + 6000;
  while (WSQL_Request::registeredCount() > 2 && KSH_MonotonicMillis() < until) KSH_SleepMillis(50);
  // The two left are the active persisted request and the plain one, although both have existed
  // for about as long as the deleted one.
  EXPECT_EQ(WSQL_Request::registeredCount(), 2);
  active->Done(0);
  delete active;
  delete plain;
}

// Sixteen owners park and resume their requests while the expiry thread deletes the ones left
// parked past their expiry, and other threads make and delete plain requests all the time (the
// expiry thread walks past them): each parked request is resumed by its owner or deleted by the
// expiry thread, never both, and the registry ends empty.
TEST_F(Registry, ConcurrentParkResumeAndExpiry) {
  // 16 owners with 4 rounds each give 64 parked requests, the total checked at the end.
  constexpr int kThreads = 16, kRounds = 4, kChurners = 4;
  std::atomic<int> resumed{0}, gone{0}, waitedOut{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> churners;
  for (int t = 0; t < kChurners; ++t)
    churners.emplace_back([&] {
      while (!done.load()) delete new WSQL_Request(hub.get(), &writer);
    });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string user = "owner" + std::to_string(t);
      // Each owner needs its own record, as the fixture's single one would be overwritten by the
      // other threads.
      WSQL_Request_t record;
      FakeWriter w, back;
      for (int i = 0; i < kRounds; ++i) {
        WSQL_Request *r = persisted(user.c_str(), &w, "", &record);
        // Read before parking: from deactiveRequest() on, the expiry thread may delete the
        // request, and r may no longer be used.
        uint32_t handle = r->getHandle();
        r->deactiveRequest();
        // Every other round waits well past the expiry (1 s) and the scout's pass (every 1 s).
        bool waitOut = (i + t) % 2 == 1;
        KSH_SleepMillis(waitOut ? 3000 : 20);
        WSQL_Request *found = WSQL_Request::locateRequest(handle, &back, user.c_str(), "");
        if (found != nullptr) {
          // Being found after a three-second wait means that the expiry thread missed the request.
          // Half of the rounds wait: i + t is odd in two of every owner's four.
          EXPECT_FALSE(waitOut) << user << " round " << i;
          found->Done(0);
          delete found;
          ++resumed;
        } else {
          ++gone;
        }
        if (waitOut) ++waitedOut;
      }
    });
  for (auto &th : threads) th.join();
  // The churners run until the last owner is finished, so the expiry thread has changing plain
  // requests to walk past throughout.
  done = true;
  for (auto &th : churners) th.join();
  EXPECT_EQ(resumed + gone, kThreads * kRounds);
  // At least, not equal: on a slow machine a request of a short round may also pass its one-second
  // expiry before its owner returns.
  EXPECT_GE(gone.load(), waitedOut.load());
  EXPECT_GT(resumed.load(), 0);
  EXPECT_EQ(WSQL_Request::registeredCount(), 0);
}

TEST_F(Registry, TerminateCancelsARequestWaitingOnTheHub) {
  FakeWriter w;
  WSQL_Request *r = persisted("alice", &w);
  std::atomic<int> fetched{-1};
  // The runner owns the request from here: it fetches, ends and deletes it, while the main thread
  // only watches the status until the wait begins.
  std::thread runner([&] {
    fetched = r->Fetch("start", false);
    r->Done(fetched);
    delete r;
  });
  while (!(r->getStatus() & WSQL_RS_WAITING)) KSH_SleepMillis(5);
  int64_t start = KSH_MonotonicMillis();
  EXPECT_EQ(WSQL_Request::terminate(), 0);
  runner.join();
  // Cancelling must end the wait quickly. The limit of 5 seconds lies well below the 9 or more
  // that terminate() takes when an active request does not go away.
  EXPECT_LT(KSH_MonotonicMillis() - start, 5000);
  EXPECT_EQ(fetched.load(), WSQL_REQ_CANCELLED);
  EXPECT_STREQ(w.getErrorMessage(), "Request has been cancelled");
  EXPECT_EQ(WSQL_Request::registeredCount(), 0);
}

TEST_F(Registry, TerminateWithAnActiveRequestWaitsBoundedAndKeepsIt) {
  WSQL_Request *plain = new WSQL_Request(hub.get(), &writer);
  int64_t start = KSH_MonotonicMillis();
  EXPECT_EQ(WSQL_Request::terminate(), 0);
  int64_t took = KSH_MonotonicMillis() - start;
  // Nobody ends the plain request, so terminate() waits its full time, then returns 0 and leaves
  // the object to its owner.
  EXPECT_GE(took, 9000);
  EXPECT_LT(took, 15000);
  delete plain;  // still safe after the registry stopped
}

TEST_F(Registry, HubCacheRowsBecomeObjects) {
  const char kNodes[] = "SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"*L\"";
  // The repeated a gives one node, and b is kept despite its blank type. The V row fills via
  // instead of the list, and c, which follows it, is not listed.
  hubsql.results[kNodes] = {{{452, 32, "NODE"}, {452, 1, "NODETYPE"}},
                            {{"a", "M"}, {"a", "M"}, {"b", " "}, {"HUBX", "V"}, {"c", "M"}}};
  const char kTemplates[] = "SELECT TEMPLATE,STATE FROM O4SRV.TTMPLSIT";
  // The column name arrives qualified here and still has to be recognised as the template column.
  hubsql.results[kTemplates] = {{{452, 32, "O4SRV.TEMPLATE"}, {452, 8, "STATE"}}, {{"T1", "ACTIVE"}, {"T2", "OFF"}}};
  const char kBad[] = "SELECT X FROM O4SRV.TTMPLSIT";
  hubsql.results[kBad] = {{{452, 8, "X"}}, {{"1"}}};

  WSQL_Request nodesReq(hub.get(), nullptr);
  ASSERT_EQ(nodesReq.InitializeAuxReq(kNodes), 0);
  ASSERT_EQ(nodesReq.Start(), 0);
  // One byte more than the 32 passed on, for the terminating null.
  char via[33] = {};
  LinkedList *nodesList = nodesReq.GetResults(Nodes, via, 32);
  ASSERT_NE(nodesList, nullptr);
  std::vector<std::string> names;
  // RemoveFirst() hands the object to the caller, so each node is deleted here and the list itself
  // afterwards.
  while (Node *n = static_cast<Node *>(nodesList->RemoveFirst())) {
    names.push_back(n->getName());
    delete n;
  }
  delete nodesList;
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_STREQ(via, "HUBX");
  nodesReq.Done(0);

  WSQL_Request tReq(hub.get(), nullptr);
  ASSERT_EQ(tReq.InitializeAuxReq(kTemplates), 0);
  ASSERT_EQ(tReq.Start(), 0);
  LinkedList *templates = tReq.GetResults(SitTemplates, nullptr, 0);
  ASSERT_NE(templates, nullptr);
  // Both rows count: T2 is kept although its state is OFF.
  ASSERT_EQ(templates->NumEntries(), 2);
  SitTemplate *t1 = static_cast<SitTemplate *>(templates->RemoveFirst());
  EXPECT_STREQ(t1->getTemplate(), "T1");
  EXPECT_STREQ(t1->getState(), "ACTIVE");
  delete t1;
  delete static_cast<SitTemplate *>(templates->RemoveFirst());
  delete templates;
  tReq.Done(0);

  WSQL_Request bad(hub.get(), nullptr);
  ASSERT_EQ(bad.InitializeAuxReq(kBad), 0);
  ASSERT_EQ(bad.Start(), 0);
  // The result has no template column, so there is no list at all rather than an empty one.
  EXPECT_EQ(bad.GetResults(SitTemplates, nullptr, 0), nullptr);
  bad.Done(0);
}

TEST_F(Registry, RowsThatEndEarlyAreReportedNotPassedOffAsTheAnswer) {
  hubsql.results[kDiskSelect].rows = {{"a"}, {"b"}, {"c"}};
  // Two rows arrive and the third fetch fails, so part of the answer is already there when the
  // error comes.
  hubsql.fetchFailAfter = 2;
  FakeWriter w;
  WSQL_ClearRequestRecord(&rec);
  rec.table = "KXX.DISK";
  rec.methods = QV_M_GET;
  WSQL_Request req(hub.get(), &w);
  ASSERT_EQ(req.InitReq(&rec, "start"), 0);
  ASSERT_EQ(req.Start(), 0);
  // Fetch() still returns 0; the failure is seen only in the writer, as a request error that is
  // not the client's.
  EXPECT_EQ(req.Fetch("start", true), 0);
  EXPECT_TRUE(w.isRequestErrorSet());
  EXPECT_FALSE(w.isClientError());
  EXPECT_STREQ(w.getErrorMessage(), "Unable to fetch rows (150)");
  req.Done(0);
}
