// The hubs file and the hub list: reading, the local and sites-file hubs, add and remove with
// backups, and the failures that must leave the file as it was.
#include "server/core/kshssrv.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/kshrc.h"
#include "common/kshxml.h"
#include "platform/ksh_trace.h"
#include "server/core/kshstrti.h"
#include "server/core/kshsvc.h"
#include "server/hub/kshhub.h"
#include "unit/core/tempdir.h"

namespace {

// The sample most tests start from. Removal counts hubs from 1 in this order, and edits by line,
// so each HUB tag has a line to itself and a blank line follows each hub. Hub one has access
// lists, while hub two has neither a service name nor an access list, which gives the tests their
// empty-value cases.
const char kThreeHubs[] =
    "<ENTERPRISE>\n"
    "<HUB>\n<NEX_Name>HUB_ONE</NEX_Name>\n<Service_Name>One</Service_Name>\n<Alias>one</Alias>\n"
    "<Access><Query><User>reader</User><User>both</User></Query><Update><User>writer</User></Update></Access>\n"
    "</HUB>\n\n"
    "<HUB>\n<NEX_Name>HUB_TWO</NEX_Name>\n<Alias>two</Alias>\n</HUB>\n\n"
    "<HUB>\n<NEX_Name>HUB_THREE</NEX_Name>\n<Service_Name>three</Service_Name>\n<Alias>three</Alias>\n</HUB>\n\n"
    "</ENTERPRISE>\n";

struct HubListFixture : ::testing::Test {
  TempFileDirectory tmp;
  WSQL_Anchor anchor{};
  WSQL_LocalServer local{};

  // Clears inherited settings that would change the hub list or its bound. Added hubs start real
  // services, so they are bound to the loopback address, and port 0 lets the system pick a free
  // port.
  void SetUp() override {
    ::unsetenv("KSH_HUB_FILE");
    ::unsetenv("KDC_GLBSITES");
    ::unsetenv("KSH_TASK_NAME");
    ::unsetenv("KSH_MAX_HUBS");
    ::setenv("KSH_HTTP_PORT", "0", 1);
    ::setenv("KSH_HTTP_BIND", "127.0.0.1", 1);
    std::snprintf(local.nexName, sizeof local.nexName, "HUB_LOCAL");
    // The name is used by its stored length, and HUB_LOCAL has 9 characters.
    local.nexNameLength = 9;
    std::snprintf(local.alias, sizeof local.alias, "LOCALALIAS");
  }
  // The order matters: service threads are stopped and joined first, and only then are the hubs
  // they use deleted and the globals reset.
  void TearDown() override {
    // hubs added by the tests run real service threads: stop and join them first
    (void)WSQL_KDH_StopServer();
    if (gHubList) {
      LinkedListIter it(gHubList);
      while (void *v = it.Next()) {
        auto *h = static_cast<WSQL_Hub *>(v);
        if (!h->threadStarted()) continue;
        // Each turn waits up to 100 ms for the thread to end, then repeats the stop request, so a
        // thread that starts its service late is still stopped.
        for (;;) {
          struct timespec t;
          // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time, not a duration, so the
          // deadline is computed anew on each turn.
          clock_gettime(CLOCK_REALTIME, &t);
          t.tv_nsec += 100000000;
          // Keeps tv_nsec below one second, as a timespec needs: 950000000 + 100000000 gives
          // 1050000000, which becomes one more second and 50000000.
          if (t.tv_nsec >= 1000000000) {
            t.tv_sec += 1;
            t.tv_nsec -= 1000000000;
          }
          if (pthread_timedjoin_np(*h->getThreadID(), nullptr, &t) == 0) break;
          (void)WSQL_KDH_StopServer();  // the thread had no service yet when asked the first time
        }
        // A joined thread must not be joined a second time, so the hub is marked as having none
        // before it is deleted.
        h->setThreadStarted(false);
      }
    }
    clearList(gHubList);
    gHubList = nullptr;
    // The anchor is a member of the fixture and goes away with it, so the global must not keep its
    // address.
    gAnchor = nullptr;
  }
  // Deletes the hubs and then the list itself; null is accepted, since building from a file
  // without usable hubs gives null. It does not reset the caller's pointer, so a test that clears
  // gHubList has to assign it again before anything reads it.
  static void clearList(LinkedList *l) {
    if (l == nullptr) return;
    while (void *v = l->RemoveFirst()) delete static_cast<WSQL_Hub *>(v);
    delete l;
  }
  // Makes the anchor look like a hub's own server: the START flag together with a local server,
  // which the list builder turns into the local hub.
  void startMode() {
    anchor.flags |= WSQL_ANCHOR_START_MODE;
    anchor.localServer = &local;
    gAnchor = &anchor;
  }
  // "alias/nex/service" of every hub, in order.
  static std::vector<std::string> names(LinkedList *l) {
    // A missing list gives an empty vector, so tests can compare it like any other. A hub without
    // a service name ends in a slash, as in "two/HUB_TWO/".
    std::vector<std::string> out;
    if (l == nullptr) return out;
    LinkedListIter it(l);
    while (void *v = it.Next()) {
      auto *h = static_cast<WSQL_Hub *>(v);
      out.push_back(std::string(h->getAliasName()) + "/" + h->getNEXName() + "/" + h->getServiceName());
    }
    return out;
  }
  // The hubs the file names now, read as the server reads it.
  std::vector<std::string> hubsInFile() {
    FILE *f = WSQL_open_file("kshxhubs.xml", nullptr, "read");
    // The marker keeps a file that cannot be opened apart from one that names no hubs, which gives
    // an empty vector.
    if (f == nullptr) return {"<unreadable>"};
    LinkedList *l = WSQL_process_hub_file(nullptr, f);
    std::fclose(f);
    auto out = names(l);
    // The list read here belongs to this function and is separate from gHubList, so it is freed
    // once its names are copied.
    clearList(l);
    return out;
  }
};

using Names = std::vector<std::string>;

TEST_F(HubListFixture, ReadsHubsInFileOrderWithAccessLists) {
  tmp.write("kshxhubs.xml", kThreeHubs);
  gHubList = WSQL_build_hub_list(&anchor);
  ASSERT_NE(gHubList, nullptr);
  // Service names are lowered while reading (One becomes one), while alias and NEX name keep their
  // case.
  EXPECT_EQ(names(gHubList), (Names{"one/HUB_ONE/one", "two/HUB_TWO/", "three/HUB_THREE/three"}));
  WSQL_Hub *one = searchHubList("ONE");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->verifyUser("reader"), WSQL_ACCESS_QUERY);
  EXPECT_EQ(one->verifyUser("writer"), WSQL_ACCESS_UPDATE);
  EXPECT_EQ(one->verifyUser("other"), WSQL_ACCESS_NONE);
  WSQL_Hub *two = searchHubList("Two");
  ASSERT_NE(two, nullptr);
  // Hub two has no access element, and then any user gets update access; hub one has lists, so an
  // unlisted user gets none.
  EXPECT_EQ(two->verifyUser("anyone"), WSQL_ACCESS_UPDATE);
  EXPECT_EQ(searchHubList("four"), nullptr);
  EXPECT_EQ(searchHubList(nullptr), nullptr);
  // No hub in this file is the soap service, so reading it must not mark the local hub as named
  // there.
  EXPECT_EQ(anchor.flags & WSQL_ANCHOR_LOCAL_IN_FILE, 0u);
}

TEST_F(HubListFixture, BadFilesServeTheHubsBeforeTheFault) {
  std::string huge = "<ENTERPRISE><HUB><NEX_Name>H1</NEX_Name><Alias>a1</Alias></HUB>";
  // Puts 17 MiB of blanks between two valid hubs, so that the second lies past the reader's length
  // limit and only the first is served.
  huge += std::string(17u * 1024 * 1024, ' ');
  huge += "<HUB><NEX_Name>H2</NEX_Name><Alias>a2</Alias></HUB></ENTERPRISE>";
  // The length is given because the text starts with a zero byte, at which the constructor for C
  // strings would stop: 4 bytes of junk and 5 of the tag make 9.
  std::string binary("\x00\x01\xff\xfe<HUB>", 9);
  struct Case {
    const char *label;
    std::string text;
    Names want;
  } cases[] = {
      {"hub without alias stops the reading",
       "<ENTERPRISE><HUB><NEX_Name>H1</NEX_Name><Alias>a1</Alias></HUB>"
       "<HUB><NEX_Name>H2</NEX_Name></HUB><HUB><NEX_Name>H3</NEX_Name><Alias>a3</Alias></HUB></ENTERPRISE>",
       {"a1/H1/"}},
      {"hub with empty NEX name stops the reading",
       "<ENTERPRISE><HUB><NEX_Name/><Alias>a0</Alias></HUB><HUB><NEX_Name>H1</NEX_Name><Alias>a1</Alias></HUB>"
       "</ENTERPRISE>",
       {}},
      {"not XML", "this is not a hubs file", {}},
      {"binary junk", binary, {}},
      {"cut short inside a hub: the open hub is not used (its access list may be missing)",
       "<ENTERPRISE><HUB><NEX_Name>H1</NEX_Name><Alias>a1</Alias></HUB>\n"
       "<HUB><NEX_Name>H2</NEX_Name><Alias>a2</Alias><Access><Query><User>x</Us",
       {"a1/H1/"}},
      {"mismatched tag after the first hub",
       "<ENTERPRISE><HUB><NEX_Name>H1</NEX_Name><Alias>a1</Alias></HUB><HUB></BUH></ENTERPRISE>",
       {"a1/H1/"}},
      {"too long: the text past the limit is ignored", huge, {"a1/H1/"}},
      {"empty file", "", {}},
      {"DTD refused", "<!DOCTYPE ENTERPRISE [<!ENTITY e 'x'>]><ENTERPRISE/>", {}},
  };
  for (const Case &c : cases) {
    tmp.write("kshxhubs.xml", c.text);
    // A new anchor for each case, because building a list can set flags in it.
    WSQL_Anchor a{};
    a.flags = WSQL_ANCHOR_START_MODE;  // no sites-file hub, no local server: the file alone
    LinkedList *l = WSQL_build_hub_list(&a);
    EXPECT_EQ(names(l), c.want) << c.label;
    // When no hub is usable the builder returns null and not an empty list; names() hides that
    // difference, so it is checked apart.
    if (c.want.empty()) {
      EXPECT_EQ(l, nullptr) << c.label;
    }
    clearList(l);
  }
}

TEST_F(HubListFixture, StartModeAddsTheLocalHubUnlessTheFileNamesSoap) {
  startMode();
  tmp.write("kshxhubs.xml", kThreeHubs);
  gHubList = WSQL_build_hub_list(&anchor);
  EXPECT_EQ(names(gHubList),
            (Names{"one/HUB_ONE/one", "two/HUB_TWO/", "three/HUB_THREE/three", "LOCALALIAS/HUB_LOCAL/soap"}));
  // The local hub comes after those of the file and is found by the alias in the local server's
  // record, in any case.
  WSQL_Hub *localHub = searchHubList("localalias");
  ASSERT_NE(localHub, nullptr);
  EXPECT_EQ(localHub->getNodeID(), "HUB_LOCAL");
  EXPECT_TRUE(localHub->hasServerPath());
  clearList(gHubList);

  // The service is called web here, but the alias SOAP makes it the soap service. That is enough
  // for the file to count as naming the local hub, so none is added.
  tmp.write("kshxhubs.xml",
            "<ENTERPRISE><HUB><NEX_Name>HUB_X</NEX_Name><Service_Name>web</Service_Name><Alias>SOAP</Alias></HUB>"
            "</ENTERPRISE>");
  gHubList = WSQL_build_hub_list(&anchor);
  EXPECT_EQ(names(gHubList), (Names{"SOAP/HUB_X/soap"}));
  EXPECT_NE(anchor.flags & WSQL_ANCHOR_LOCAL_IN_FILE, 0u);
  clearList(gHubList);
  gHubList = nullptr;

  // no hubs file at all: the local hub alone
  WSQL_Anchor fresh{};
  // The fixture's anchor now carries the flag for a local hub named in the file, so this part
  // needs one without it.
  fresh.flags = WSQL_ANCHOR_START_MODE;
  fresh.localServer = &local;
  ::unlink(tmp.path("kshxhubs.xml").c_str());
  gHubList = WSQL_build_hub_list(&fresh);
  EXPECT_EQ(names(gHubList), (Names{"LOCALALIAS/HUB_LOCAL/soap"}));
}

TEST_F(HubListFixture, OutsideAHubTheSitesFileNamesTheOnlyHub) {
  // no hubs file, an anchor without START: the sites file beside the file directory
  std::ofstream(tmp.home() + "/glb_site.txt") << "\n\nsite.example:1918\nsecond\n";
  gHubList = WSQL_build_hub_list(&anchor);
  // The first line that is not blank becomes the NEX name, and later lines are ignored. Without a
  // task name both alias and service are websql.
  EXPECT_EQ(names(gHubList), (Names{"websql/site.example:1918/websql"}));
  clearList(gHubList);

  ::setenv("KSH_TASK_NAME", "Task", 1);
  ::setenv("KDC_GLBSITES", "./absent.txt", 1);
  gHubList = WSQL_build_hub_list(&anchor);
  // With the sites file absent the host falls back to localhost. The task name serves as alias in
  // its own case and as service in lower case.
  EXPECT_EQ(names(gHubList), (Names{"Task/localhost/task"}));
  clearList(gHubList);

  // The task name and sites setting are still in place, so it is the null anchor alone that leaves
  // the list empty.
  gHubList = WSQL_build_hub_list(nullptr);  // no anchor: nothing configured means no hub
  EXPECT_EQ(gHubList, nullptr);
}

TEST_F(HubListFixture, AddAppendsBeforeTheClosingTagAndKeepsABackup) {
  const std::string before = "<ENTERPRISE>\n<HUB><NEX_Name>H1</NEX_Name><Alias>a1</Alias></HUB>\n</ENTERPRISE> tail\n";
  tmp.write("kshxhubs.xml", before);
  // The fourth argument is put in brackets after the NEX name, so HUB_NEW with sfx is stored as
  // HUB_NEW[sfx].
  ASSERT_EQ(WSQL_Add_New_Hub("HUB_NEW", "NewService", "new", "sfx"), 0);
  EXPECT_EQ(tmp.read("_kshxhubs.xml~"), before);
  EXPECT_FALSE(tmp.exists("_kshxhubs.xml"));
  EXPECT_EQ(tmp.read("kshxhubs.xml"),
            "<ENTERPRISE>\n<HUB><NEX_Name>H1</NEX_Name><Alias>a1</Alias></HUB>\n"
            "\n<HUB>\n<NEX_Name>HUB_NEW[sfx]</NEX_Name>\n<Service_Name>NewService</Service_Name>\n<Alias>new</Alias>\n"
            "</HUB>\n\n</ENTERPRISE> tail\n");
  // The running list holds only the added hub, because gHubList was never built from the file; H1
  // appears only when the file is read.
  EXPECT_EQ(names(gHubList), (Names{"new/HUB_NEW[sfx]/newservice"}));  // running list
  EXPECT_EQ(hubsInFile(), (Names{"a1/H1/", "new/HUB_NEW[sfx]/newservice"}));

  // a second add: the backup now holds the text of the first
  const std::string afterFirst = tmp.read("kshxhubs.xml");
  ASSERT_EQ(WSQL_Add_New_Hub("HUB_3", "s3", "third", nullptr), 0);
  EXPECT_EQ(tmp.read("_kshxhubs.xml~"), afterFirst);
  EXPECT_EQ(hubsInFile().size(), 3u);
}

// Writes past this many bytes fail (EFBIG) while it lives, as on a full disk.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the write
  // fail with an error the code under test can handle.
  explicit FileSizeLimit(rlim_t bytes) {
    old_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit small = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // Lifts the limit before the signal gets its old handler back, so no write can meet the limit
  // while the signal would end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_);
  }
  // A copy would restore the limit and the handler a second time, perhaps in the middle of another
  // test, so copying is ruled out.
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  struct rlimit saved_ {};
  void (*old_)(int) = nullptr;
};

TEST_F(HubListFixture, AddThatCannotSaveTheFileStartsNoHub) {
  tmp.write("kshxhubs.xml", kThreeHubs);
  ASSERT_EQ(WSQL_Add_New_Hub("HUB_A", "svca", "a", nullptr), 0);
  const std::string file = tmp.read("kshxhubs.xml");
  const std::string backup = tmp.read("_kshxhubs.xml~");
  {
    // 64 bytes is less than the hubs already in the file, so the rewritten copy cannot be
    // completed. The limit holds for the whole process, hence the narrow block.
    FileSizeLimit full(64);
    EXPECT_NE(WSQL_Add_New_Hub("HUB_B", "svcb", "b", nullptr), 0);
  }
  EXPECT_EQ(tmp.read("kshxhubs.xml"), file);
  EXPECT_EQ(tmp.read("_kshxhubs.xml~"), backup);
  EXPECT_FALSE(tmp.exists("_kshxhubs.xml"));
  // Saving comes before starting: a hub that ran without being in the file would be gone after a
  // restart.
  EXPECT_EQ(names(gHubList), (Names{"a/HUB_A/svca"}));  // nothing runs for the refused hub
  // Once the file can be written, the same names are added.
  ASSERT_EQ(WSQL_Add_New_Hub("HUB_B", "svcb", "b", nullptr), 0);
  EXPECT_EQ(names(gHubList), (Names{"a/HUB_A/svca", "b/HUB_B/svcb"}));
  EXPECT_EQ(hubsInFile().back(), "b/HUB_B/svcb");
}

TEST_F(HubListFixture, FileAndBackupAreNeverMissingDuringRewrites) {
  // A process killed at any moment of a rewrite leaves both files: an observer that looks all the
  // while never finds either one missing or short.
  const std::string first = "<ENTERPRISE>\n</ENTERPRISE>\n";
  tmp.write("kshxhubs.xml", first);
  tmp.write("_kshxhubs.xml", first);
  // One save up front creates the backup; without it the observer would count the not yet existing
  // backup as a gap.
  ASSERT_EQ(WSQL_Backup_and_Save("kshxhubs.xml", "_kshxhubs.xml~", "_kshxhubs.xml"), 0);
  std::atomic<bool> done{false};
  std::atomic<int> gaps{0};
  std::thread observer([&] {
    while (!done.load()) {
      for (const char *name : {"kshxhubs.xml", "_kshxhubs.xml~"}) {
        struct stat st;
        // Old and new text are the same 27 bytes, so any smaller size means a half-written file
        // was visible under one of the two names.
        if (::stat(tmp.path(name).c_str(), &st) != 0 || st.st_size < static_cast<off_t>(first.size())) ++gaps;
      }
    }
  });
  // Each round writes the new text under the temporary name, which the observer does not watch,
  // and then lets the save move it into place.
  for (int i = 0; i < 2000; ++i) {
    tmp.write("_kshxhubs.xml", first);
    ASSERT_EQ(WSQL_Backup_and_Save("kshxhubs.xml", "_kshxhubs.xml~", "_kshxhubs.xml"), 0);
  }
  // Set only after the last rewrite, so the observer looks during all of them; the join then makes
  // the final count complete.
  done = true;
  observer.join();
  EXPECT_EQ(gaps.load(), 0);
  EXPECT_EQ(tmp.read("kshxhubs.xml"), first);
  EXPECT_EQ(tmp.read("_kshxhubs.xml~"), first);
  EXPECT_FALSE(tmp.exists("_kshxhubs.xml"));
}

TEST_F(HubListFixture, AddedValuesCannotInjectMarkup) {
  tmp.write("kshxhubs.xml", "<ENTERPRISE>\n</ENTERPRISE>\n");
  ASSERT_EQ(WSQL_Add_New_Hub("N</NEX_Name><Access>", "s&t", "a<b>\nc", nullptr), 0);
  // Markup characters come back as plain text, so they were escaped on writing and opened no
  // element. The line break in the alias has become a blank, which keeps the value on one line for
  // the line-wise edits.
  EXPECT_EQ(hubsInFile(), (Names{"a<b> c/N</NEX_Name><Access>/s&t"}));
}

TEST_F(HubListFixture, AddCreatesTheFileWhenThereIsNone) {
  ASSERT_EQ(WSQL_Add_New_Hub("HUB_N", "svc", "n", nullptr), 0);
  // With no file to insert into, the add has to write the enclosing element too, or the hub could
  // not be read back.
  EXPECT_EQ(hubsInFile(), (Names{"n/HUB_N/svc"}));
}

TEST_F(HubListFixture, AddRefusesPublishedNamesAndEmptyOnes) {
  tmp.write("kshxhubs.xml", kThreeHubs);
  gHubList = WSQL_build_hub_list(&anchor);  // one, two (no service name), three
  // Adds a hub at run time, so the refusals below are tried against names from the file as well as
  // a name added later.
  ASSERT_EQ(WSQL_Add_New_Hub("HUB_A", "svca", "a", nullptr), 0);
  const std::string file = tmp.read("kshxhubs.xml");
  const std::string backup = tmp.read("_kshxhubs.xml~");
  struct Case {
    // The rows clash by alias, then by service, both without regard to case, and then leave a
    // required name empty or blank. The NEX name HUB_B is free, so it is never the cause of a
    // refusal.
    const char *nex, *service, *alias;
  } refused[] = {
      {"HUB_B", "svcb", "a"},    {"HUB_B", "svcb", "ONE"},  {"HUB_B", "svcb", "Two"},
      {"HUB_B", "svca", "b"},    {"HUB_B", "SVCA", "b"},    {"HUB_B", "one", "b"},
      {"HUB_B", "svcb", ""},     {"", "svcb", "b"},         {" \t", "svcb", "b"},
      {"HUB_B", "svcb", "  "},
  };
  for (const Case &c : refused) {
    EXPECT_EQ(WSQL_Add_New_Hub(c.nex, c.service, c.alias, nullptr), KSH_FAILED) << c.service << "/" << c.alias;
    EXPECT_EQ(tmp.read("kshxhubs.xml"), file);
    EXPECT_EQ(tmp.read("_kshxhubs.xml~"), backup);
  }
  // Three hubs from the file and HUB_A: none of the ten refused adds reached the running list.
  EXPECT_EQ(gHubList->NumEntries(), 4);
  // An empty service name names nothing (hub two has none either); alias soap is the service soap.
  EXPECT_EQ(WSQL_Add_New_Hub("HUB_C", "", "c", nullptr), 0);
  // The alias Soap overrides the service name web, so this hub takes the service soap and the next
  // add, which asks for SOAP, is refused.
  EXPECT_EQ(WSQL_Add_New_Hub("HUB_D", "web", "Soap", nullptr), 0);
  EXPECT_EQ(names(gHubList).back(), "Soap/HUB_D/soap");
  EXPECT_EQ(WSQL_Add_New_Hub("HUB_E", "SOAP", "e", nullptr), KSH_FAILED);
  EXPECT_EQ(hubsInFile().back(), "Soap/HUB_D/soap");
}

TEST_F(HubListFixture, RunningHubsAreBounded) {
  ::setenv("KSH_MAX_HUBS", "4", 1);
  startMode();
  tmp.write("kshxhubs.xml", kThreeHubs);
  // The local hub counts toward the bound as well: 3 + 1 reaches the limit of 4, so the next add
  // must fail and leave the file alone.
  gHubList = WSQL_build_hub_list(&anchor);  // three of the file and the local hub
  ASSERT_EQ(gHubList->NumEntries(), 4);
  const std::string file = tmp.read("kshxhubs.xml");
  EXPECT_EQ(WSQL_Add_New_Hub("HUB_A", "svca", "a", nullptr), KSH_FAILED);
  EXPECT_EQ(tmp.read("kshxhubs.xml"), file);
  EXPECT_EQ(gHubList->NumEntries(), 4);
  // A hub removed from the file still runs, and counts.
  ASSERT_EQ(WSQL_Remove_Hubs("#1"), 0);
  // The removal changed only the file. The running list still has 4 hubs, so there is still no
  // room.
  EXPECT_EQ(WSQL_Add_New_Hub("HUB_A", "svca", "a", nullptr), KSH_FAILED);
  clearList(gHubList);

  // A file naming more hubs than the bound: the first ones are served, and in "START" mode the
  // local hub takes the last place.
  ::setenv("KSH_MAX_HUBS", "2", 1);
  // Puts back the hub that the removal above took out of the file.
  tmp.write("kshxhubs.xml", kThreeHubs);
  gHubList = WSQL_build_hub_list(&anchor);
  // Of the two places one is kept for the local hub, so only the first hub of the file is served.
  EXPECT_EQ(names(gHubList), (Names{"one/HUB_ONE/one", "LOCALALIAS/HUB_LOCAL/soap"}));
  clearList(gHubList);
  WSQL_Anchor outside{};
  gHubList = WSQL_build_hub_list(&outside);
  // Without START mode there is no local hub to keep a place for, and both go to hubs of the file.
  EXPECT_EQ(names(gHubList), (Names{"one/HUB_ONE/one", "two/HUB_TWO/"}));
  clearList(gHubList);
  gHubList = nullptr;

  // A setting out of range falls back to the default.
  ::setenv("KSH_MAX_HUBS", "0", 1);
  tmp.write("kshxhubs.xml", kThreeHubs);
  gHubList = WSQL_build_hub_list(&outside);
  // A bound of 0 is not taken literally, which would serve no hub; all three of the file are
  // there.
  EXPECT_EQ(gHubList->NumEntries(), 3);
  ::unsetenv("KSH_MAX_HUBS");
}

TEST_F(HubListFixture, ConcurrentAddsNeverPassTheBound) {
  ::setenv("KSH_MAX_HUBS", "5", 1);
  tmp.write("kshxhubs.xml", "<ENTERPRISE>\n</ENTERPRISE>\n");
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector never grows, so the results need no
  // lock.
  std::vector<int> results(16, -1);
  // The index is captured by value, since the loop changes it while earlier threads may still be
  // starting.
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([t, &results] {
      std::string n = "B" + std::to_string(t);
      // every other thread asks for the same service name as its neighbour
      results[t] = WSQL_Add_New_Hub(("HUB_" + n).c_str(), ("svc" + std::to_string(t / 2)).c_str(), n.c_str(), nullptr);
    });
  for (std::thread &t : threads) t.join();
  // Threads 0 and 1 share svc0, 2 and 3 share svc1, and so on: 8 different services for 5 places.
  // So exactly 5 adds succeed whatever the order, and the other 11 fail on a taken name or on the
  // bound.
  EXPECT_EQ(std::count(results.begin(), results.end(), 0), 5);
  EXPECT_EQ(std::count(results.begin(), results.end(), KSH_FAILED), 11);
  EXPECT_EQ(gHubList->NumEntries(), 5);
  // The file must agree with the running list: a refused add may not leave its hub behind in it.
  EXPECT_EQ(hubsInFile().size(), 5u);
  ::unsetenv("KSH_MAX_HUBS");
}

TEST_F(HubListFixture, ConcurrentRewritesLoseNoHub) {
  tmp.write("kshxhubs.xml", "<ENTERPRISE>\n</ENTERPRISE>\n");
  // Every add reads and rewrites the whole file, so two that overlapped could drop each other's
  // hub. The bases 100 and 200 keep all 16 names apart, which leaves no reason for a refusal.
  auto adder = [](int base) {
    for (int i = 0; i < 8; ++i) {
      std::string n = "H" + std::to_string(base + i);
      EXPECT_EQ(WSQL_Add_New_Hub(n.c_str(), ("svc" + n).c_str(), n.c_str(), nullptr), 0);
    }
  };
  std::thread a(adder, 100), b(adder, 200);
  a.join();
  b.join();
  EXPECT_EQ(hubsInFile().size(), 16u);
}

TEST_F(HubListFixture, ConcurrentAddsKeepEveryHubAndAWellFormedFile) {
  tmp.write("kshxhubs.xml", kThreeHubs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([t] {
      std::string n = "C" + std::to_string(t);
      EXPECT_EQ(WSQL_Add_New_Hub(("HUB_" + n).c_str(), ("svc" + std::to_string(t)).c_str(), n.c_str(), nullptr), 0)
          << n;
    });
  for (std::thread &t : threads) t.join();

  // Parses the text strictly as XML. Reading it as a hubs file would not do, since that also
  // serves the hubs before a fault.
  auto parses = [this](const char *file) {
    KSH_XML doc;
    std::string text = tmp.read(file);
    return !text.empty() && doc.parseMessage(text.data(), text.size()) == KSH_OK;
  };
  EXPECT_TRUE(parses("kshxhubs.xml"));
  EXPECT_TRUE(parses("_kshxhubs.xml~"));
  EXPECT_FALSE(tmp.exists("_kshxhubs.xml"));
  Names inFile = hubsInFile();
  // The 3 hubs of the sample and one from each of the 16 threads.
  ASSERT_EQ(inFile.size(), 19u);
  for (const char *original : {"one/HUB_ONE/one", "two/HUB_TWO/", "three/HUB_THREE/three"})
    EXPECT_NE(std::find(inFile.begin(), inFile.end(), original), inFile.end()) << original;
  for (int t = 0; t < 16; ++t) {
    std::string n = "C" + std::to_string(t);
    EXPECT_NE(std::find(inFile.begin(), inFile.end(), n + "/HUB_" + n + "/svc" + std::to_string(t)), inFile.end())
        << n;
  }
  // the backup is the file as it was before the last add: every hub but that one
  FILE *f = std::fopen(tmp.path("_kshxhubs.xml~").c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Read directly because hubsInFile looks only at the main file.
  LinkedList *backup = WSQL_process_hub_file(nullptr, f);
  std::fclose(f);
  Names inBackup = names(backup);
  clearList(backup);
  // 19 hubs less the last one added. Fewer would mean that an add had worked from an outdated
  // copy.
  EXPECT_EQ(inBackup.size(), 18u);
  for (const std::string &h : inBackup) EXPECT_NE(std::find(inFile.begin(), inFile.end(), h), inFile.end()) << h;
  // Only the added hubs run here; the three of the sample were never loaded into gHubList.
  EXPECT_EQ(names(gHubList).size(), 16u);
}

TEST_F(HubListFixture, RewriteThatWouldNotBeWellFormedLeavesAGoodFileAlone) {
  // a first hub sharing its line with the next hub's opening tag: the line-wise removal of #1
  // would leave the second hub's closing tag without its opening one
  const std::string shared =
      "<ENTERPRISE>\n<HUB><NEX_Name>H1</NEX_Name><Alias>a</Alias></HUB><HUB>\n"
      "<NEX_Name>H2</NEX_Name><Alias>b</Alias>\n</HUB>\n</ENTERPRISE>\n";
  tmp.write("kshxhubs.xml", shared);
  EXPECT_EQ(WSQL_Remove_Hubs("#1"), KSH_FAILED);
  EXPECT_EQ(tmp.read("kshxhubs.xml"), shared);
  EXPECT_FALSE(tmp.exists("_kshxhubs.xml"));
  // The refusal comes before any file is replaced, so not even a backup is made.
  EXPECT_FALSE(tmp.exists("_kshxhubs.xml~"));

  // a file that was already malformed is still edited as before
  const std::string broken = "<ENTERPRISE>\n<HUB>\n<NEX_Name>H1</NEX_Name><Alias>a</Alias>\n</HUB>\n<junk>\n</ENTERPRISE>\n";
  tmp.write("kshxhubs.xml", broken);
  EXPECT_EQ(WSQL_Remove_Hubs("#1"), 0);
  // The unclosed junk tag keeps the result malformed as well, yet the edit goes through: the check
  // only protects a file that was well formed before.
  EXPECT_EQ(tmp.read("_kshxhubs.xml~"), broken);
}

// Regression: a removal whose temporary file could not be written failed without an error line.
TEST_F(HubListFixture, AFailedWriteOfEitherRewriteIsTraced) {
  tmp.write("kshxhubs.xml", kThreeHubs);
  const std::string traceFile = tmp.path("trace.txt");
  setenv("KSH_TRACE", "kshssrv=0x80", 1);
  setenv("KSH_TRACE_FILE", traceFile.c_str(), 1);
  // Makes the trace settings take effect now; the same call after they are unset ends tracing for
  // later tests.
  KSH_TraceReconfigure();
  // Every write to /dev/full fails for lack of space, so the temporary file opens but cannot be
  // filled.
  ASSERT_EQ(::symlink("/dev/full", tmp.path("_kshxhubs.xml").c_str()), 0);
  EXPECT_NE(WSQL_Remove_Hubs("#2"), 0);
  // The link can be made again only because the failed removal deleted the temporary name;
  // otherwise symlink would report that it exists.
  ASSERT_EQ(::symlink("/dev/full", tmp.path("_kshxhubs.xml").c_str()), 0);
  EXPECT_NE(WSQL_Add_New_Hub("HUB_N", "svc", "n", nullptr), 0);
  unsetenv("KSH_TRACE");
  unsetenv("KSH_TRACE_FILE");
  KSH_TraceReconfigure();
  std::ifstream in(traceFile);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  size_t first = t.find("Error writing _kshxhubs.xml");
  ASSERT_NE(first, std::string::npos) << t;
  // Searches on from just past the first match, so that both the removal and the add must have
  // left a line of their own.
  EXPECT_NE(t.find("Error writing _kshxhubs.xml", first + 1), std::string::npos) << t;
  EXPECT_EQ(tmp.read("kshxhubs.xml"), kThreeHubs);
}

TEST_F(HubListFixture, FailedRewritesLeaveTheFileAsItWas) {
  tmp.write("kshxhubs.xml", kThreeHubs);
  // the temporary file cannot be created
  ASSERT_EQ(::mkdir(tmp.path("_kshxhubs.xml").c_str(), 0755), 0);
  EXPECT_NE(WSQL_Add_New_Hub("HUB_N", "svc", "n", nullptr), 0);
  EXPECT_EQ(WSQL_Remove_Hubs("#1"), -1);
  EXPECT_EQ(tmp.read("kshxhubs.xml"), kThreeHubs);
  ASSERT_EQ(::rmdir(tmp.path("_kshxhubs.xml").c_str()), 0);

  // every write fails (the device is full): nothing is renamed, the temporary file goes
  ASSERT_EQ(::symlink("/dev/full", tmp.path("_kshxhubs.xml").c_str()), 0);
  EXPECT_NE(WSQL_Add_New_Hub("HUB_N", "svc2", "n2", nullptr), 0);
  EXPECT_EQ(tmp.read("kshxhubs.xml"), kThreeHubs);
  EXPECT_FALSE(tmp.exists("_kshxhubs.xml"));
  ASSERT_EQ(::symlink("/dev/full", tmp.path("_kshxhubs.xml").c_str()), 0);
  EXPECT_NE(WSQL_Remove_Hubs("#2"), 0);
  EXPECT_EQ(tmp.read("kshxhubs.xml"), kThreeHubs);
  EXPECT_FALSE(tmp.exists("_kshxhubs.xml"));

  // the backup cannot be made: the file stays, the temporary file goes
  ASSERT_EQ(::mkdir(tmp.path("_kshxhubs.xml~").c_str(), 0755), 0);
  // The entry inside keeps the directory from being empty, so it can be neither removed nor
  // replaced by a rename to make way for the backup.
  ASSERT_EQ(::mkdir(tmp.path("_kshxhubs.xml~/keep").c_str(), 0755), 0);
  EXPECT_NE(WSQL_Remove_Hubs("#2"), 0);
  EXPECT_EQ(tmp.read("kshxhubs.xml"), kThreeHubs);
  EXPECT_FALSE(tmp.exists("_kshxhubs.xml"));

  // no closing tag to insert before: refused rather than written without the hub
  ASSERT_EQ(::rmdir(tmp.path("_kshxhubs.xml~/keep").c_str()), 0);
  ASSERT_EQ(::rmdir(tmp.path("_kshxhubs.xml~").c_str()), 0);
  tmp.write("kshxhubs.xml", "<ENTERPRISE>\n");
  EXPECT_NE(WSQL_Add_New_Hub("HUB_N", "svc3", "n3", nullptr), 0);
  EXPECT_EQ(tmp.read("kshxhubs.xml"), "<ENTERPRISE>\n");
  // The add gave up before the save step, so the earlier text was not copied to a backup either.
  EXPECT_FALSE(tmp.exists("_kshxhubs.xml~"));
}

TEST_F(HubListFixture, RemoveDropsListedHubsAndCollapsesBlankLines) {
  tmp.write("kshxhubs.xml", kThreeHubs);
  ASSERT_EQ(WSQL_Remove_Hubs("#1#3"), 0);
  EXPECT_EQ(tmp.read("_kshxhubs.xml~"), kThreeHubs);
  // Taking out hubs 1 and 3 leaves two blank lines in a row after hub two, its own and the one
  // after hub three. They are merged into one, so repeated removals do not fill the file with
  // blank lines.
  EXPECT_EQ(tmp.read("kshxhubs.xml"),
            "<ENTERPRISE>\n\n<HUB>\n<NEX_Name>HUB_TWO</NEX_Name>\n<Alias>two</Alias>\n</HUB>\n\n</ENTERPRISE>\n");
  EXPECT_EQ(hubsInFile(), (Names{"two/HUB_TWO/"}));
}

TEST_F(HubListFixture, RemoveRefusesWhatItCannotDoWholly) {
  tmp.write("kshxhubs.xml", kThreeHubs);
  struct Case {
    const char *list;
    int want;
  } cases[] = {{"#4", 5},   {"#1#4", 5}, {"#3#1", 6}, {"#2#2", 6},   {"", 5},
               {"junk", 6}, {"#0", 6},   {"#-1", 6},  {"#1,#2", 6}, {"#1 ", 6}};
  for (const Case &c : cases) {
    EXPECT_EQ(WSQL_Remove_Hubs(c.list), c.want) << c.list;
    EXPECT_EQ(tmp.read("kshxhubs.xml"), kThreeHubs) << c.list;
    EXPECT_FALSE(tmp.exists("_kshxhubs.xml")) << c.list;
  }
  // a hub written on one line with the enterprise tag is not seen by the line-wise edit: refused
  tmp.write("kshxhubs.xml", "<ENTERPRISE><HUB><NEX_Name>H</NEX_Name><Alias>a</Alias></HUB></ENTERPRISE>\n");
  EXPECT_EQ(WSQL_Remove_Hubs("#1"), 5);
  ::unlink(tmp.path("kshxhubs.xml").c_str());
  // Without a hubs file the result is -1, distinct from both codes for a bad list.
  EXPECT_EQ(WSQL_Remove_Hubs("#1"), -1);
}

TEST_F(HubListFixture, BackupAndSaveNeverLeavesTheFileMissing) {
  tmp.write("f.xml", "old");
  tmp.write("_f.xml", "new");
  tmp.write("_f.xml~", "older");
  ASSERT_EQ(WSQL_Backup_and_Save("f.xml", "_f.xml~", "_f.xml"), 0);
  EXPECT_EQ(tmp.read("f.xml"), "new");
  // The replaced text becomes the backup, and the older backup is overwritten; only one generation
  // is kept.
  EXPECT_EQ(tmp.read("_f.xml~"), "old");
  EXPECT_FALSE(tmp.exists("_f.xml"));
  // no file yet: the temporary file simply becomes it
  tmp.write("_g.xml", "first");
  ASSERT_EQ(WSQL_Backup_and_Save("g.xml", "_g.xml~", "_g.xml"), 0);
  EXPECT_EQ(tmp.read("g.xml"), "first");
  // no temporary file: the rename fails and the file stays
  EXPECT_NE(WSQL_Backup_and_Save("g.xml", "_g.xml~", "_g.xml"), 0);
  EXPECT_EQ(tmp.read("g.xml"), "first");
}

TEST_F(HubListFixture, OpenFileModesAndPaths) {
  tmp.write("x.txt", "x");
  // A null directory means the server's file directory; the later call with tmp.home() shows that
  // a given directory is used in its place.
  FILE *f = WSQL_open_file("x.txt", nullptr, "read");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(WSQL_open_file("absent.txt", nullptr, "read"), nullptr);
  // The file does not exist yet, so write mode has to create it.
  f = WSQL_open_file("y.txt", tmp.home().c_str(), "write");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(::access((tmp.home() + "/y.txt").c_str(), F_OK), 0);
  EXPECT_STREQ(WSQL_GetFileDirectory(), tmp.dir().c_str());
}

}  // namespace
