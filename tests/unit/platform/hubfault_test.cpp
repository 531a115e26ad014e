// Faults under the hub SQL client: a database file that vanishes or is no database, and a
// PostgreSQL server stopped while paths are open. Statements then fail with a lost-connection
// status (150 to 199), nothing hangs, and a new path works once the database is back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "hubtest.h"
#include "platform/hubeng/hubengine.h"
#include "platform/ksh_hubsql.h"

using hubtest::run;

namespace {

const char kQuery[] = "SELECT NODE FROM O4SRV.TNODELST WHERE NODELIST = '*ALL_NEX'";

bool copyFile(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  out << in.rdbuf();
  return static_cast<bool>(out);
}

TEST(HubFault, SqliteFileThatVanishesIsALostConnectionUntilItIsBack) {
  std::string dir = hubtest::tempDir("hubfault");
  std::string file = dir + "/hub.db";
  std::string uri = "sqlite:" + file;
  HubSql_Handle path{};
  ASSERT_EQ(hubtest::openPath(uri, &path), 0);
  ASSERT_EQ(run(path, kQuery).rows.size(), 4u);
  HubEng_DropIdleConnections();  // the file is whole once no connection holds it
  ASSERT_TRUE(copyFile(file, dir + "/saved.db"));

  ASSERT_EQ(std::remove(file.c_str()), 0);
  int32_t st = run(path, kQuery).status;
  EXPECT_TRUE(HubSql_IsLostConnection(st)) << st;
  HubSql_Handle again{};
  st = hubtest::openPath(uri, &again);
  EXPECT_TRUE(HubSql_IsLostConnection(st)) << st;  // not silently a new, empty hub
  EXPECT_FALSE(HubSql_IsValid(again));
  // Also not once every path to it is gone, as when the server drops its shared path.
  EXPECT_EQ(HubSql_DestroyPath(path), 0);
  st = hubtest::openPath(uri, &path);
  EXPECT_TRUE(HubSql_IsLostConnection(st)) << st;
  std::ifstream none(file);
  EXPECT_FALSE(none.good());

  ASSERT_TRUE(copyFile(dir + "/saved.db", file));
  ASSERT_EQ(hubtest::openPath(uri, &again), 0);
  ASSERT_EQ(hubtest::openPath(uri, &path), 0);
  EXPECT_EQ(run(again, kQuery).rows.size(), 4u);
  EXPECT_EQ(run(path, kQuery).rows.size(), 4u);
  EXPECT_EQ(HubSql_DestroyPath(again), 0);
  EXPECT_EQ(HubSql_DestroyPath(path), 0);
}

TEST(HubFault, SqliteFileThatIsNoDatabaseIsALostConnection) {
  std::string dir = hubtest::tempDir("hubfault");
  {
    std::ofstream f(dir + "/garbage.db", std::ios::binary);
    for (int i = 0; i < 200; i++) f << "this is not a database file, only text. ";
  }
  HubSql_Handle path{};
  int32_t st = hubtest::openPath("sqlite:" + dir + "/garbage.db", &path);
  EXPECT_TRUE(HubSql_IsLostConnection(st)) << st;
  // A folder where the file should be.
  st = hubtest::openPath("sqlite:" + dir, &path);
  EXPECT_TRUE(HubSql_IsLostConnection(st)) << st;
  // A file in a folder that does not exist cannot be created.
  st = hubtest::openPath("sqlite:" + dir + "/no/such/folder/hub.db", &path);
  EXPECT_TRUE(HubSql_IsLostConnection(st)) << st;
  // Nothing was written over the garbage.
  std::ifstream f(dir + "/garbage.db", std::ios::binary);
  std::string head(16, '\0');
  f.read(&head[0], 16);
  EXPECT_EQ(head, "this is not a da");
}

// A private PostgreSQL cluster, so that stopping it disturbs no other test.
class PgCluster {
 public:
  explicit PgCluster(const std::string &dir) : state_(dir + "/pg.env") {}
  ~PgCluster() { (void)script("stop"); }
  bool start() {
    std::string out;
    if (!script("start", &out)) return false;
    size_t k = out.find("KSH_TEST_PG_URI=");
    if (k == std::string::npos) return false;
    uri_ = out.substr(k + 16, out.find('\n', k) - k - 16);
    return true;
  }
  bool script(const char *cmd, std::string *out = nullptr) {
    std::string line = std::string("bash '") + KSH_DATA_DIR + "/../scripts/pg-cluster.sh' " + cmd + " '" + state_ +
                       "' 2>/dev/null";
    FILE *p = popen(line.c_str(), "r");
    if (p == nullptr) return false;
    char buf[512];
    std::string text;
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    if (out) *out = text;
    return pclose(p) == 0;
  }
  const std::string &uri() const { return uri_; }

 private:
  std::string state_;
  std::string uri_;
};

TEST(HubFault, PostgresServerStoppedAndRestarted) {
  if (!hubtest::havePg()) GTEST_SKIP() << "KSH_TEST_PG_URI is not set";
  std::string dir = hubtest::tempDir("hubfaultpg");
  PgCluster pg(dir);
  ASSERT_TRUE(pg.start());
  std::string uri = pg.uri() + "?schema=fault";
  HubSql_Handle shared{}, second{};
  ASSERT_EQ(hubtest::openPath(uri, &shared), 0);
  ASSERT_EQ(hubtest::openPath(uri, &second), 0);
  ASSERT_EQ(run(shared, kQuery).rows.size(), 4u);
  ASSERT_EQ(run(second, kQuery).rows.size(), 4u);
  // A request opened before the stop still has its rows (they were read whole).
  HubSql_Handle stmt{}, req{}, cur{};
  ASSERT_EQ(HubSql_PrepareStatement(shared, kQuery, &stmt), 0);
  ASSERT_EQ(HubSql_CreateRequest(shared, 0, nullptr, stmt, &req, &cur), 0);
  ASSERT_EQ(HubSql_Open(req, nullptr), 0);

  ASSERT_TRUE(pg.script("pause"));
  int32_t st = run(shared, kQuery).status;
  EXPECT_TRUE(HubSql_IsLostConnection(st)) << st;
  st = run(second, "INSERT INTO O4SRV.TTMPLSIT (NAME) VALUES ('lost')").status;
  EXPECT_TRUE(HubSql_IsLostConnection(st)) << st;
  HubSql_Handle fresh{};
  st = hubtest::openPath(uri, &fresh);
  EXPECT_TRUE(HubSql_IsLostConnection(st)) << st;
  EXPECT_EQ(HubSql_Fetch(cur, nullptr), 0);
  // An asynchronous open reports the lost connection through its exit.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool called = false;
    int32_t status = 0;
  } w;
  HubSql_Exit exit{[](void *arg, int32_t s) {
                     auto *wt = static_cast<Waiter *>(arg);
                     std::lock_guard<std::mutex> lk(wt->mu);
                     wt->called = true;
                     wt->status = s;
                     wt->cv.notify_all();
                   },
                   &w};
  HubSql_Handle areq{}, acur{};
  ASSERT_EQ(HubSql_CreateRequest(shared, 0, &exit, stmt, &areq, &acur), 0);
  ASSERT_EQ(HubSql_Open(areq, nullptr), 0);
  {
    std::unique_lock<std::mutex> lk(w.mu);
    ASSERT_TRUE(w.cv.wait_for(lk, std::chrono::seconds(120), [&] { return w.called; }));
  }
  EXPECT_TRUE(HubSql_IsLostConnection(w.status)) << w.status;
  EXPECT_EQ(HubSql_DropRequest(areq), 0);

  ASSERT_TRUE(pg.script("resume"));
  ASSERT_EQ(hubtest::openPath(uri, &fresh), 0);
  EXPECT_EQ(run(fresh, kQuery).rows.size(), 4u);
  EXPECT_TRUE(run(fresh, "SELECT NAME FROM O4SRV.TTMPLSIT WHERE NAME = 'lost'").rows.empty());
  EXPECT_EQ(HubSql_DropRequest(req), 0);
  HubSql_DestroyStatement(stmt);
  EXPECT_EQ(HubSql_DestroyPath(fresh), 0);
  EXPECT_EQ(HubSql_DestroyPath(second), 0);
  EXPECT_EQ(HubSql_DestroyPath(shared), 0);
}

TEST(HubFault, PostgresServerThatIsNotThere) {
  // A port nobody listens on: refused at once, a lost connection, no hang.
  HubSql_Handle path{};
  int32_t st = hubtest::openPath("postgresql://ksh@127.0.0.1:1/postgres", &path);
  EXPECT_TRUE(HubSql_IsLostConnection(st)) << st;
  EXPECT_EQ(hubtest::openPath("postgresql://ksh@127.0.0.1:1/postgres?schema=bad-name", &path), HUBSQL_HUB_NOT_FOUND);
}

}  // namespace
