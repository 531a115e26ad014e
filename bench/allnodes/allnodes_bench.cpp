// QV_Get of KXX.DISK for every managed system of a large generated hub (1,000 managing servers,
// 20,000 managed systems), through the whole SOAP request path: the time of the first request
// (which fills the node cache: the node list, the status refresh and the applications of every
// server), of warm requests, of the same request with an explicit AT list (QV_SQL), and the cost
// of the cache lock when 64 threads ask at once.
//
// Usage: bench_allnodes [servers] [systems] [warm requests] [threads]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/kshxml.h"
#include "server/catalog/kshcat.h"
#include "server/hub/kshdsr.h"
#include "server/hub/kshnodesrc.h"
#include "server/exec/kshreq.h"
#include "server/front/kshprs.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"
#include "server/hub/kshnode.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A response writer over memory: the posted body in, the answer's size out.
class BenchWriter : public WSQL_HttpServer {
 public:
  explicit BenchWriter(const std::string &body) : body_(body) {}
  const char *getRequestMethod() override { return "POST"; }
  const char *getQueryString() override { return nullptr; }
  const char *getPathInfo() override { return "///nex/soap"; }
  const char *getPathTranslated() override { return "///nex/soap"; }
  const char *getRequestClient() override { return "127.0.0.1"; }
  int writeHeaders(int status, int, long, unsigned, int, const WSQL_SendHeader *) override {
    status_ = status;
    return 0;
  }
  // Each call is accepted in full: it returns 0 and leaves *len as it was. The row count and the
  // kept head are built here, while the request runs, so their cost is part of every time that
  // post measures.
  int writeClient(const void *data, size_t *len) override {
    bytes_ += *len;
    // The size is tested before the append, so head_ can pass 4096: 4095 bytes held plus a
    // 4096-byte piece gives 8191. post cuts it to 400 for messages.
    if (head_.size() < 4096) head_.append(static_cast<const char *>(data), std::min<size_t>(*len, 4096));
    rows_ += countRows(static_cast<const char *>(data), *len);
    return 0;
  }
  int writeClientUTF8(const void *data, size_t *len) override { return writeClient(data, len); }
  // The body goes out as a malloc copy that this class does not free. The copy takes size() + 1
  // bytes, so it ends in a null that *len does not count.
  int readClient(char **buf, size_t *len) override {
    *len = body_.size();
    *buf = static_cast<char *>(std::malloc(body_.size() + 1));
    if (*buf == nullptr) return 7;
    std::memcpy(*buf, body_.data(), body_.size() + 1);
    return 0;
  }
  size_t bytes() const { return bytes_; }
  long rows() const { return rows_; }
  int status() const { return status_; }
  const std::string &head() const { return head_; }

 private:
  static long countRows(const char *p, size_t n) {
    long c = 0;
    // The bound is written as i + 5 <= n because n is unsigned: n - 5 would wrap to a huge value
    // for a piece shorter than five bytes.
    for (size_t i = 0; i + 5 <= n; ++i)
      if (p[i] == '<' && std::memcmp(p + i, "<ROW>", 5) == 0) ++c;
    return c;
  }
  std::string body_;
  std::string head_;
  size_t bytes_ = 0;
  long rows_ = 0;
  int status_ = 0;
};

// The source tree (data/hub and data/attrlib); run.sh sets KSH_SOURCE_DIR.
std::string sourceDir() {
  const char *d = std::getenv("KSH_SOURCE_DIR");
  return d ? d : ".";
}

std::string serverName(int i) { return "M" + std::to_string(i); }
// The number is padded to five digits, so 7 gives s00007:KXX. The inserts and the later look-ups
// both take their names from here and must keep doing so.
std::string systemName(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "s%05d:KXX", i);
  return b;
}

// Every third hundred-and-thirty-third server is offline, so that the AT list of an all-targets
// request holds 1,000 names (the hub, the two demo servers online, 997 generated servers).
bool serverOnline(int i) { return i % 333 != 332; }

// Runs one statement without rows on the hub's shared path.
int exec(WSQL_Hub *hub, const std::string &sql) {
  DS_SQLTransaction tx(hub, sql.c_str());
  tx.useGlobalPath();
  int rc = tx.login(0);
  if (rc == 0) rc = tx.create(0, nullptr);
  if (rc == 0) rc = tx.executeTransaction();
  if (rc != 0) std::fprintf(stderr, "status %d for %s\n", rc, sql.c_str());
  return rc;
}

// Adds the generated servers and systems to the (demo) hub.
int generateHub(WSQL_Hub *hub, int servers, int systems) {
  const char *stamp = "1261222235500000";
  char sql[1024];
  for (int i = 0; i < servers; ++i) {
    std::string s = serverName(i);
    const char *c = s.c_str();
    std::snprintf(sql, sizeof sql,
                  "INSERT INTO O4SRV.TNODELST (NODE, NODETYPE, NODELIST, LSTDATE) VALUES (\"%s\", \"M\", \"*ALL_NEX\", \"%s\")",
                  c, stamp);
    if (exec(hub, sql)) return 1;
    std::snprintf(sql, sizeof sql,
                  "INSERT INTO O4SRV.INODESTS (NODE, THRUNODE, ORIGINNODE, O4ONLINE, PRODUCT, VERSION, HOSTADDR, LSTDATE) "
                  "VALUES (\"%s\", \"%s\", \"%s\", \"%s\", \"SM\", \"06.30.00\", \"10.1.0.1\", \"%s\")",
                  c, c, c, serverOnline(i) ? "Y" : "N", stamp);
    if (exec(hub, sql)) return 1;
    // The application row is directed to the server itself by the AT clause, and is written for
    // offline servers too.
    std::snprintf(sql, sizeof sql,
                  "INSERT INTO SYSTEM.SYSAPPLS AT (\"%s\") (APPL_NAME, VERSION, LEVEL, TIMESTAMP) VALUES (\"KXX\", "
                  "\"01.00.00\", \"0\", \"%s\")",
                  c, stamp);
    if (exec(hub, sql)) return 1;
  }
  for (int i = 0; i < systems; ++i) {
    // Systems are dealt out to the servers in turn: with 1,000 servers, system 1000 is back at M0,
    // and 20,000 systems make 20 for each server.
    std::string m = systemName(i), s = serverName(i % servers);
    // The columns are used the other way round from the server rows above: NODE holds the managing
    // server and NODELIST the system, hence s before m in the arguments.
    std::snprintf(sql, sizeof sql,
                  "INSERT INTO O4SRV.TNODELST (NODE, NODETYPE, NODELIST, LSTDATE) VALUES (\"%s\", \"V\", \"%s\", \"%s\")",
                  s.c_str(), m.c_str(), stamp);
    if (exec(hub, sql)) return 1;
    std::snprintf(sql, sizeof sql,
                  "INSERT INTO O4SRV.INODESTS (NODE, THRUNODE, ORIGINNODE, O4ONLINE, PRODUCT, VERSION, HOSTADDR, LSTDATE) "
                  "VALUES (\"%s\", \"%s\", \"%s\", \"Y\", \"KXX\", \"01.00.00\", \"10.2.0.1\", \"%s\")",
                  m.c_str(), s.c_str(), m.c_str(), stamp);
    if (exec(hub, sql)) return 1;
    // One disk row for each system. FREEPCT agrees with the sizes in tenths of a percent: 12446 of
    // 51200 is 24.3 percent, stored as 243.
    std::snprintf(sql, sizeof sql,
                  "INSERT INTO KXX.DISK (ORIGINNODE, MOUNTPT, TOTALMB, FREEMB, FREEPCT, STATUS, TIMESTAMP) VALUES "
                  "(\"%s\", \"/\", 51200, 12446, 243, 0, \"%s\")",
                  m.c_str(), stamp);
    if (exec(hub, sql)) return 1;
  }
  return 0;
}

const char kAllTargets[] =
    "<SOAP-ENV:Envelope><SOAP-ENV:Body><QV_Get><table>KXX.DISK</table></QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string explicitAtBody(WSQL_Hub *hub, int servers) {
  // The statement the all-targets request generates, written out by the client.
  std::string sql = "SELECT ORIGINNODE,MOUNTPT,TOTALMB,FREEMB,FREEPCT,STATUS,TIMESTAMP FROM KXX.DISK AT (\"";
  sql += hub->getNodeID();
  sql += "\"";
  for (const char *m : {"REMOTE_EAST", "REMOTE_WEST"}) sql += std::string(",\"") + m + "\"";
  // The same test as in generateHub picks the names, so the list leaves out just the servers
  // stored as offline. At the default size it has 1 + 2 + 997 = 1,000 names.
  for (int i = 0; i < servers; ++i)
    if (serverOnline(i)) sql += ",\"" + serverName(i) + "\"";
  sql += ") WHERE SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)";
  std::string body = "<SOAP-ENV:Envelope><SOAP-ENV:Body><QV_SQL><table>KXX.DISK</table><sql>";
  // The statement is full of quotation marks and travels as XML text, so it is escaped one
  // character at a time. A single pass keeps the ampersand of an inserted entity from being
  // escaped again.
  for (char c : sql) {
    if (c == '"') body += "&quot;";
    else if (c == '<') body += "&lt;";
    else if (c == '&') body += "&amp;";
    else body += c;
  }
  body += "</sql></QV_SQL></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return body;
}

struct Result {
  double ms = 0;
  long rows = 0;
  size_t bytes = 0;
  int status = 0;
  std::string head;
};

// The parser's return value is dropped, so callers judge a request by its rows and status. The
// writer is local to the call, so threads posting at once share only the hub and the constant
// body.
Result post(WSQL_Hub *hub, const std::string &body) {
  BenchWriter w(body);
  // The clock starts after the writer has copied the body, and is read before the results are
  // copied out.
  auto t = Clock::now();
  (void)WSQL_ParsePostRequest(&w, hub);
  Result r;
  r.ms = msSince(t);
  r.rows = w.rows();
  r.bytes = w.bytes();
  r.status = w.status();
  r.head = w.head().substr(0, 400);
  return r;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: for 10 times, the sixth smallest.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int servers = argc > 1 ? std::atoi(argv[1]) : 1000;
  int systems = argc > 2 ? std::atoi(argv[2]) : 20000;
  int warm = argc > 3 ? std::atoi(argv[3]) : 10;
  int threads = argc > 4 ? std::atoi(argv[4]) : 64;
  // atoi gives 0 for text that is not a number, so such arguments end here too. The later i %
  // servers and i % systems rely on both being at least 1.
  if (servers < 1 || systems < 1 || warm < 1 || threads < 1) {
    std::fprintf(stderr, "usage: bench_allnodes [servers] [systems] [warm requests] [threads]\n");
    return 2;
  }
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/bench_allnodes_XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  // The temporary stream closes at the end of this statement, so the directory file is complete
  // before the hub is made.
  std::ofstream(dir + "/hubs.txt") << "HUB_DEMO HUB_DEMO sqlite:" << dir << "/hub.db\n";
  // The two hub settings replace whatever the environment holds, which keeps the generated rows in
  // the temporary database. The attribute and hub data folders below are only defaults and give
  // way to values already set.
  setenv("KSH_HUB_DB", ("sqlite:" + dir + "/hub.db").c_str(), 1);
  setenv("KSH_HUB_DIRECTORY", (dir + "/hubs.txt").c_str(), 1);
  if (!std::getenv("QV_ATTRLIB")) setenv("QV_ATTRLIB", (sourceDir() + "/data/attrlib").c_str(), 1);
  if (!std::getenv("KSH_HUB_DATA")) setenv("KSH_HUB_DATA", (sourceDir() + "/data/hub").c_str(), 1);

  (void)KSH_XML::initializeXML();
  if (WSQL_GetCatalog() == nullptr) {
    std::fprintf(stderr, "the attribute catalog could not be loaded\n");
    return 1;
  }
  if (WSQL_Request::initialize() != 0) {
    std::fprintf(stderr, "the request registry could not be started\n");
    return 1;
  }
  WSQL_Hub *hub = new WSQL_Hub("HUB_DEMO", "soap", "DEMO", nullptr);
  std::printf("hub: %d managing servers (%d offline), %d managed systems, plus the demo installation\n", servers,
              servers / 333, systems);
  auto t0 = Clock::now();
  if (generateHub(hub, servers, systems) != 0) return 1;
  std::printf("hub generation:               %.1f ms\n", msSince(t0));
  // A fresh hub object: empty caches on the generated hub.
  delete hub;
  hub = new WSQL_Hub("HUB_DEMO", "soap", "DEMO", nullptr);
  // No other request may be posted to the new hub before this one, or the figure would no longer
  // be that of a first request.
  Result fill = post(hub, kAllTargets);
  std::printf("first request (cache fill):   %.1f ms, %ld rows, %zu bytes\n", fill.ms, fill.rows, fill.bytes);
  if (fill.rows == 0) {
    std::fprintf(stderr, "the first request returned no rows (HTTP %d):\n%s\n", fill.status, fill.head.c_str());
    return 1;
  }

  std::vector<double> warmMs, atMs;
  long warmRows = 0, atRows = 0;
  std::string atBody = explicitAtBody(hub, servers);
  // The two forms take turns, so a slow change in the machine's load falls on both medians alike.
  // The row counts kept are those of the last round.
  for (int i = 0; i < warm; ++i) {
    Result r = post(hub, kAllTargets);
    warmMs.push_back(r.ms);
    warmRows = r.rows;
    Result a = post(hub, atBody);
    atMs.push_back(a.ms);
    atRows = a.rows;
    if (a.rows == 0 && i == 0) std::fprintf(stderr, "explicit AT request returned no rows:\n%s\n", a.head.c_str());
  }
  double w = median(warmMs), a = median(atMs);
  std::printf("warm all-targets request:     %.1f ms median of %d, %ld rows\n", w, warm, warmRows);
  std::printf("explicit AT list (QV_SQL):    %.1f ms median of %d, %ld rows\n", a, warm, atRows);
  std::printf("ratio warm / explicit:        %.2f (goal: at most 1.5)\n", a > 0 ? w / a : 0.0);

  // The cache's own part of a request (status check, node-list look-up, members with their
  // application), alone and with many threads at once: the cost of the cache lock.
  WSQL_NodeSource *src = WSQL_GetNodeSource();
  // The source and the hub are shared by all threads that run this, while the members vector
  // belongs to one call and is reused from pass to pass.
  auto cachePass = [&](int n) {
    std::vector<WSQL_NodeMember> members;
    for (int i = 0; i < n; ++i) {
      (void)src->refresh(hub, WSQL_ALL_NEX);
      (void)src->members(hub, WSQL_ALL_NEX, "KXX", &members);
      WSQL_NodeInfo info;
      (void)src->lookup(hub, systemName(i % systems).c_str(), &info);
    }
  };
  for (int i = 0; i < systems; ++i) {  // every system routed once, so that the timing is warm
    WSQL_NodeInfo info;
    (void)src->lookup(hub, systemName(i).c_str(), &info);
  }
  const int passes = 200;
  auto t1 = Clock::now();
  cachePass(passes);
  // Milliseconds for all passes become microseconds for one: 40 ms over 200 passes is 200 us.
  double single = msSince(t1) * 1000.0 / passes;
  std::vector<std::thread> pool;
  auto t2 = Clock::now();
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { cachePass(passes); });
  for (auto &th : pool) th.join();
  double wall = msSince(t2);
  // The divisor is passes, not passes times threads, so 1.0x means that the threads did not slow
  // each other at all. The ratio also rises when threads outnumber processors: 64 threads on 16
  // would give about 4x even without a lock.
  double perPass = wall * 1000.0 / passes;  // all threads' passes run side by side
  std::printf("cache part of a request:      %.1f us alone; %d threads: %.1f us per round (%.1fx)\n", single,
              threads, perPass, single > 0 ? perPass / single : 0.0);

  // Whole requests with many threads at once.
  std::atomic<long> done{0};
  // The threads were joined above. Destroying a thread object that is still joinable would end the
  // program.
  pool.clear();
  // A quarter of the warm count, but at least one: 10 gives 2 for each thread, 128 requests with
  // 64 threads, and 3 gives 1.
  int each = std::max(1, warm / 4);
  auto t3 = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < each; ++i)
        if (post(hub, kAllTargets).rows > 0) ++done;
    });
  // The threads use the hub, the counter and other locals by reference, so all must have ended
  // before the count is read and the hub deleted.
  for (auto &th : pool) th.join();
  double all = msSince(t3);
  // Only requests answered with rows count towards the rate: 128 of them in 2,000 ms print as 64.0
  // requests/s.
  std::printf("%d threads x %d all-targets requests: %.1f ms, %.1f requests/s, %ld answered with rows\n", threads,
              each, all, all > 0 ? done.load() * 1000.0 / all : 0.0, done.load());

  // The hub goes first, then the request registry, and last the directory that holds the hub's
  // database.
  delete hub;
  (void)WSQL_Request::terminate();
  std::string rm = "rm -rf '" + dir + "'";
  (void)std::system(rm.c_str());
  return 0;
}
