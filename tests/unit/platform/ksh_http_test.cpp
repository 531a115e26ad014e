// The HTTP service against real sockets on a free loopback port.
#include "platform/ksh_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Handed to a service when it is created. The tag shows which service answered; the counter is
// atomic because handlers can run on several threads at once.
struct Ctx {
  const char *tag;
  std::atomic<int> calls{0};
};

int echoHandler(KSH_HttpRequest *req, void *context) {
  Ctx *ctx = static_cast<Ctx *>(context);
  ++ctx->calls;
  const char *q = KSH_HttpRequestItem(req, KSH_HTTP_ITEM_QUERY);
  const char *body = nullptr;
  size_t n = 0;
  KSH_HttpRequestBody(req, &body, &n);
  std::string path = KSH_HttpRequestItem(req, KSH_HTTP_ITEM_PATH);
  // 0.3 seconds, long enough for slow requests to overlap with the fast ones sent beside them.
  if (path.find("/slow") != std::string::npos) usleep(300 * 1000);
  // No question mark gives a null query, written as (none); "/soap?" gives an empty one, seen as
  // two bars in a row.
  std::string out = std::string(ctx->tag) + "|" + KSH_HttpRequestItem(req, KSH_HTTP_ITEM_METHOD) + "|" + path + "|" +
                    (q ? q : "(none)") + "|" + std::to_string(n) + "|" + KSH_HttpRequestItem(req, KSH_HTTP_ITEM_CLIENT);
  KSH_HttpHeader h{"Cache-Control", "no-cache"};
  // The status and headers have to go out before the body, so a failure here ends the handler with
  // 6 and writes nothing more.
  if (KSH_HttpRespond(req, 200, "text/plain", 1, &h) != 0) return 6;
  return KSH_HttpWrite(req, out.data(), out.size());
}

// Returns a connected socket that the caller must close, or -1.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // After five seconds without data recv fails, so a server that stays silent fails the test
  // instead of hanging it.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends raw bytes on a new connection and reads the answer until the server closes or the
// answer's Content-Length is complete.
std::string rawExchange(int port, const std::string &data) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data. MSG_NOSIGNAL turns a write to a closed connection into
    // an error; the default signal would end the whole test run. After such an error the answer is
    // still read, since a server may refuse a request before taking all of it.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    // Searched from the start after every read, because the blank line can be split between two of
    // them.
    size_t hdr = out.find("\r\n\r\n");
    if (hdr != std::string::npos) {
      size_t cl = out.find("Content-Length: ");
      if (cl != std::string::npos && cl < hdr) {
        // 16 is the length of "Content-Length: ". With the blank line found at 80 and a length of
        // 20, the answer is complete at 80 + 4 + 20 = 104 bytes.
        size_t len = strtoul(out.c_str() + cl + 16, nullptr, 10);
        if (out.size() >= hdr + 4 + len) break;
      }
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A close, a timeout and an error all end the loop, and whatever has arrived is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// An answer without a blank line, such as the empty string of a failed connection, gives an empty
// body.
std::string bodyOf(const std::string &answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

// Runs two services behind one port. Both are published before their listening threads start. The
// end goes in a fixed order: delete makes the listen calls return, the joins wait for that, and
// only then are the services released, as the threads use them until then.
class HttpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which publishing reports in port_. The body limit
    // of 1000 is the one that BodiesAndLimits exceeds.
    setenv("KSH_HTTP_PORT", "0", 1);
    setenv("KSH_HTTP_BIND", "127.0.0.1", 1);
    setenv("KSH_MAX_BODY", "1000", 1);
    setenv("KSH_HTTP_THREADS", "4", 1);
    ASSERT_EQ(KSH_HttpServiceNew("soap", echoHandler, &soap_, &s1_), 0);
    ASSERT_EQ(KSH_HttpServiceNew("Other", echoHandler, &other_, &s2_), 0);
    bool first = false;
    std::string addr;
    // The service published first is told so through first, although it was created second. The
    // other one then shares the same port and gets false.
    ASSERT_EQ(KSH_HttpServicePublish(s2_, "Title", "host_nex", &first, &addr, &port_), 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(addr, "127.0.0.1");
    ASSERT_GT(port_, 0);
    int unused = 0;
    ASSERT_EQ(KSH_HttpServicePublish(s1_, nullptr, "host_nex", &first, &addr, &unused), 0);
    EXPECT_FALSE(first);
    l1_ = std::thread([this] { KSH_HttpServiceListen(s1_); });
    l2_ = std::thread([this] { KSH_HttpServiceListen(s2_); });
  }
  void TearDown() override {
    EXPECT_EQ(KSH_HttpServiceDelete(s1_), 0);
    EXPECT_EQ(KSH_HttpServiceDelete(s2_), 0);
    // A second delete gives 5. The pointer may still be passed because the release comes later.
    EXPECT_EQ(KSH_HttpServiceDelete(s2_), 5);
    l1_.join();
    l2_.join();
    KSH_HttpServiceRelease(s1_);
    KSH_HttpServiceRelease(s2_);
  }
  std::string get(const std::string &target) {
    return rawExchange(port_, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  Ctx soap_{"soap"}, other_{"other"};
  KSH_HttpService *s1_ = nullptr, *s2_ = nullptr;
  std::thread l1_, l2_;
  int port_ = 0;
};

TEST_F(HttpServiceTest, RoutesByServiceNameAndKeepsPathAsReceived) {
  // Service names match in any letter case, with or without the nex segment and with extra
  // slashes, and a path that names neither service goes to soap. The handler sees the path and
  // query undecoded: %2e and %41 stay as sent.
  struct Case {
    const char *target;
    const char *body;
  } cases[] = {
      {"///nex/soap/kshhsoap.htm", "soap|GET|///nex/soap/kshhsoap.htm|(none)|0|127.0.0.1"},
      {"///NEX/OTHER", "other|GET|///NEX/OTHER|(none)|0|127.0.0.1"},
      {"/other/a%2e%2e?x=%41&y", "other|GET|/other/a%2e%2e|x=%41&y|0|127.0.0.1"},
      {"/unknown/page", "soap|GET|/unknown/page|(none)|0|127.0.0.1"},
      {"/", "soap|GET|/|(none)|0|127.0.0.1"},
      {"/soap?", "soap|GET|/soap||0|127.0.0.1"},
  };
  for (const Case &c : cases) {
    std::string a = get(c.target);
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << c.target << a;
    EXPECT_EQ(bodyOf(a), c.body) << c.target;
    EXPECT_NE(a.find("Cache-Control: no-cache"), std::string::npos);
  }
}

TEST_F(HttpServiceTest, BodiesAndLimits) {
  std::string a = rawExchange(port_, "POST /soap HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_EQ(bodyOf(a), "soap|POST|/soap|(none)|5|127.0.0.1");
  a = rawExchange(port_,
               "POST /soap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  // 3 + 4 = 7: the handler gets the chunks joined, without their size lines.
  EXPECT_EQ(bodyOf(a), "soap|POST|/soap|(none)|7|127.0.0.1");

  // Taken after the two accepted requests, so any later rise would come from a request that should
  // have been refused.
  int before = soap_.calls;
  // Declared too large: refused before the body is read.
  a = rawExchange(port_, "POST /soap HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(a.rfind("HTTP/1.1 413", 0), 0u) << a;
  // Too large as chunks arrive.
  std::string chunked = "POST /soap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size is hexadecimal: 64 is 100 bytes. Ten chunks reach the limit of 1000 exactly,
  // and the eleventh passes it.
  for (int i = 0; i < 20; ++i) chunked += "64\r\n" + std::string(100, 'z') + "\r\n";
  chunked += "0\r\n\r\n";
  a = rawExchange(port_, chunked);
  EXPECT_EQ(a.rfind("HTTP/1.1 413", 0), 0u) << a;
  // Two framings at once.
  a = rawExchange(port_,
               "POST /soap HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
               "4\r\nabcd\r\n0\r\n\r\n");
  // The two headers can disagree about where the body ends, so the request is refused rather than
  // read one way or the other.
  EXPECT_EQ(a.rfind("HTTP/1.1 400", 0), 0u) << a;
  // Oversized header.
  a = rawExchange(port_, "GET /soap HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'h') + "\r\n\r\n");
  // The exact refusal is left open: an error status will do, and so will a connection closed
  // without an answer.
  EXPECT_EQ(a.find("HTTP/1.1 200"), std::string::npos);
  // Garbage request line.
  a = rawExchange(port_, "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(a.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(soap_.calls, before);  // none of them reached the handler
  // The server still serves.
  EXPECT_EQ(bodyOf(get("/soap")), "soap|GET|/soap|(none)|0|127.0.0.1");
}

TEST_F(HttpServiceTest, KeepAliveAndIdleClientsDoNotStarveOthers) {
  // Idle connections that send nothing, or half a request.
  std::vector<int> idle;
  // Twenty open connections face four request threads, so a server that tied a thread to each
  // connection would have none left for the requests below.
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    if (i % 2) send(fd, "GET /soap HTTP/1.1\r\nHos", 23, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  // Two requests on one kept-alive connection.
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  // Both requests go out in one write, before any answer. They name different services, so routing
  // has to be decided for each request and not once per connection. The close in the second one
  // ends the read loop below.
  std::string req = "GET /soap?a=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_NE(out.find("soap|GET|/soap|a=1|"), std::string::npos) << out;
  EXPECT_NE(out.find("other|GET|/other|(none)|"), std::string::npos) << out;

  // Many clients at once, some of them slow, all answered.
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 48; ++i)
    clients.emplace_back([&, i] {
      // Every eighth client is slow, so 48 / 8 = 6 requests sleep, more than the four request
      // threads can hold at once.
      std::string a = get(i % 8 == 0 ? "/soap/slow" : "/soap/fast");
      if (a.rfind("HTTP/1.1 200", 0) == 0) ++ok;
    });
  for (auto &t : clients) t.join();
  EXPECT_EQ(ok, 48);
  // Closed only here, so the idle connections stay in the way during the whole test.
  for (int f : idle) close(f);
}

// Callbacks that block until the test releases them.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It is not set back to false, so a gate can hold callbacks for one test only.
  bool open = false;
  // Atomic because the test polls it without taking mu.
  std::atomic<int> waiting{0};
};
Gate gGate;

// A blocked callback counts itself before it waits, so the test can tell that it has really
// started. The predicate lets it pass at once if the gate is already open.
int gateHandler(KSH_HttpRequest *req, void *context) {
  std::string path = KSH_HttpRequestItem(req, KSH_HTTP_ITEM_PATH);
  if (path == "/soap/block") {
    ++gGate.waiting;
    std::unique_lock<std::mutex> lock(gGate.mu);
    gGate.cv.wait(lock, [] { return gGate.open; });
  }
  return echoHandler(req, context);
}

// Chooses the requests that are answered even while the request threads of their service are
// blocked; here, paths containing ".htm".
bool inlineWhenFile(KSH_HttpRequest *req) {
  return std::string(KSH_HttpRequestItem(req, KSH_HTTP_ITEM_PATH)).find(".htm") != std::string::npos;
}

TEST(HttpServiceThreads, BlockedCallbacksDoNotHoldUpOtherConnections) {
  setenv("KSH_HTTP_PORT", "0", 1);
  setenv("KSH_HTTP_BIND", "127.0.0.1", 1);
  // One connection thread and four request threads: with three callbacks blocked, one request
  // thread remains for /soap/quick.
  setenv("KSH_HTTP_IO_THREADS", "1", 1);
  setenv("KSH_HTTP_THREADS", "4", 1);
  Ctx ctx{"soap"};
  KSH_HttpService *s = nullptr;
  ASSERT_EQ(KSH_HttpServiceNew("soap", gateHandler, &ctx, &s), 0);
  KSH_HttpServiceSetInline(s, inlineWhenFile);
  bool first = false;
  std::string addr;
  int port = 0;
  ASSERT_EQ(KSH_HttpServicePublish(s, nullptr, "nex", &first, &addr, &port), 0);
  std::thread listener([s] { KSH_HttpServiceListen(s); });

  // Three callbacks block on request threads; the one connection thread goes on serving.
  std::vector<std::thread> blocked;
  // Sized before the threads start, so each can write its own element without a lock and without
  // the vector moving.
  std::vector<std::string> answers(3);
  for (int i = 0; i < 3; ++i)
    blocked.emplace_back([&, i] {
      answers[i] = rawExchange(port, "GET /soap/block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
  while (gGate.waiting < 3) usleep(1000);
  std::string a = rawExchange(port, "GET /soap/quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(a), "soap|GET|/soap/quick|(none)|0|127.0.0.1");
  a = rawExchange(port, "GET /soap/page.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(a), "soap|GET|/soap/page.htm|(none)|0|127.0.0.1");
  {
    // Changed under the lock; otherwise a callback that had just seen false but was not yet asleep
    // could miss the notification and wait forever.
    std::lock_guard<std::mutex> lock(gGate.mu);
    gGate.open = true;
  }
  gGate.cv.notify_all();
  for (auto &t : blocked) t.join();
  for (const std::string &b : answers) EXPECT_EQ(bodyOf(b), "soap|GET|/soap/block|(none)|0|127.0.0.1");

  EXPECT_EQ(KSH_HttpServiceDelete(s), 0);
  listener.join();
  KSH_HttpServiceRelease(s);
  // The environment belongs to the whole process, so the setting would carry over into later
  // tests.
  unsetenv("KSH_HTTP_IO_THREADS");
}

// Callbacks of the service "busy" block until the test releases them.
Gate gBusy;

// Works like gateHandler but needs a gate of its own, as gGate stays open once a test has opened
// it. The prefix match covers block0 to block2.
int busyHandler(KSH_HttpRequest *req, void *context) {
  std::string path = KSH_HttpRequestItem(req, KSH_HTTP_ITEM_PATH);
  if (path.rfind("/busy/block", 0) == 0) {
    ++gBusy.waiting;
    std::unique_lock<std::mutex> lock(gBusy.mu);
    gBusy.cv.wait(lock, [] { return gBusy.open; });
  }
  return echoHandler(req, context);
}

TEST(HttpServiceThreads, AServiceWithAllItsPlacesTakenHoldsUpNoOtherService) {
  setenv("KSH_HTTP_PORT", "0", 1);
  setenv("KSH_HTTP_BIND", "127.0.0.1", 1);
  setenv("KSH_HTTP_THREADS", "2", 1);
  Ctx busyCtx{"busy"}, freeCtx{"free"};
  KSH_HttpService *busy = nullptr, *other = nullptr;
  ASSERT_EQ(KSH_HttpServiceNew("busy", busyHandler, &busyCtx, &busy), 0);
  ASSERT_EQ(KSH_HttpServiceNew("free", echoHandler, &freeCtx, &other), 0);
  KSH_HttpServiceSetInline(busy, inlineWhenFile);
  bool first = false;
  std::string addr;
  int port = 0, unused = 0;
  ASSERT_EQ(KSH_HttpServicePublish(busy, nullptr, "nex", &first, &addr, &port), 0);
  ASSERT_EQ(KSH_HttpServicePublish(other, nullptr, "nex", &first, &addr, &unused), 0);
  std::thread l1([busy] { KSH_HttpServiceListen(busy); });
  std::thread l2([other] { KSH_HttpServiceListen(other); });

  // Three requests of "busy": two take its two places and block, the third waits for a place.
  std::vector<std::thread> blocked;
  std::vector<std::string> answers(3);
  for (int i = 0; i < 3; ++i)
    blocked.emplace_back([&, i] {
      answers[i] = rawExchange(port, "GET /busy/block" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
  while (gBusy.waiting < 2) usleep(1000);
  usleep(100000);  // time for the third to reach its wait
  // The counter rises inside the handler, so 2 means that the third request has not been passed to
  // it yet.
  EXPECT_EQ(gBusy.waiting.load(), 2);
  // The other service, and the quick requests of the busy one, are answered meanwhile.
  std::string a = rawExchange(port, "GET /free/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(a), "free|GET|/free/x|(none)|0|127.0.0.1");
  a = rawExchange(port, "GET /busy/page.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(a), "busy|GET|/busy/page.htm|(none)|0|127.0.0.1");
  {
    std::lock_guard<std::mutex> lock(gBusy.mu);
    gBusy.open = true;
  }
  gBusy.cv.notify_all();
  for (auto &t : blocked) t.join();
  EXPECT_EQ(gBusy.waiting.load(), 3);  // the third ran once a place was free
  // Which request had to wait is not fixed, but each client must still get the answer to its own
  // path.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bodyOf(answers[i]), "busy|GET|/busy/block" + std::to_string(i) + "|(none)|0|127.0.0.1");

  EXPECT_EQ(KSH_HttpServiceDelete(busy), 0);
  EXPECT_EQ(KSH_HttpServiceDelete(other), 0);
  l1.join();
  l2.join();
  KSH_HttpServiceRelease(busy);
  KSH_HttpServiceRelease(other);
  unsetenv("KSH_HTTP_THREADS");
}

// Holds a port with a plain socket, then asks the service to publish on that same port.
TEST(HttpServiceBind, PortInUseIsReported) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  // The bind left the port at 0, so the one actually chosen has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  std::string port = std::to_string(ntohs(sa.sin_port));
  setenv("KSH_HTTP_PORT", port.c_str(), 1);
  setenv("KSH_HTTP_BIND", "127.0.0.1", 1);
  Ctx ctx{"x"};
  KSH_HttpService *s = nullptr;
  ASSERT_EQ(KSH_HttpServiceNew("soap", echoHandler, &ctx, &s), 0);
  // Starts as true so that the check below proves that a failed publish sets it to false.
  bool first = true;
  std::string addr;
  int p = 0;
  EXPECT_EQ(KSH_HttpServicePublish(s, nullptr, "nex", &first, &addr, &p), 6);
  EXPECT_FALSE(first);
  EXPECT_EQ(KSH_HttpListenerError(), "cannot listen on 127.0.0.1:" + port + ": Address already in use");
  // No thread was started to listen for this service, so it is released without a delete or a
  // join.
  KSH_HttpServiceRelease(s);
  close(fd);

  setenv("KSH_HTTP_BIND", "not-an-address", 1);
  ASSERT_EQ(KSH_HttpServiceNew("soap", echoHandler, &ctx, &s), 0);
  EXPECT_EQ(KSH_HttpServicePublish(s, nullptr, "nex", &first, &addr, &p), 6);
  // The new reason must have replaced the text that the first failure left behind.
  EXPECT_NE(KSH_HttpListenerError().find("not a numeric address"), std::string::npos);
  KSH_HttpServiceRelease(s);
}

TEST(HttpBodyBlocks, KeptBlocksAreHandedOutAgainAndHoldTheSizeAsked) {
  // A block given back is handed out again, grown when it is smaller than asked; its bytes are
  // usable up to the size asked, and it can be grown and freed as any block of the C allocator.
  std::vector<char *> mine;
  // All four blocks are held together, so they are distinct before any is given back.
  for (int i = 0; i < 4; ++i) {
    char *b = static_cast<char *>(KSH_HttpBodyAlloc(64 << 10));
    ASSERT_NE(b, nullptr);
    memset(b, 'a' + i, 64 << 10);
    mine.push_back(b);
  }
  for (char *b : mine) KSH_HttpBodyRecycle(b);
  char *again = static_cast<char *>(KSH_HttpBodyAlloc(100));
  ASSERT_NE(again, nullptr);
  bool reused = false;
  // Any of the four may come back. Only the addresses are compared, since the test no longer owns
  // the contents.
  for (char *b : mine) reused = reused || b == again;
  EXPECT_TRUE(reused);
  memset(again, 'z', 100);
  char *bigger = static_cast<char *>(KSH_HttpBodyAlloc(256 << 10));
  ASSERT_NE(bigger, nullptr);
  memset(bigger, 'y', 256 << 10);
  // realloc may move the block, so again must not be used afterwards. The byte at 99, the last one
  // written, shows that the contents came along.
  char *grown = static_cast<char *>(realloc(again, 512 << 10));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[99], 'z');
  memset(grown, 'x', 512 << 10);
  free(grown);
  KSH_HttpBodyRecycle(bigger);
  KSH_HttpBodyRecycle(nullptr);
  // A large block is not kept, and far more blocks than are kept still all come back safely.
  KSH_HttpBodyRecycle(malloc(4 << 20));
  std::vector<void *> many;
  for (int i = 0; i < 300; ++i) many.push_back(KSH_HttpBodyAlloc(40 << 10));
  for (void *b : many) KSH_HttpBodyRecycle(b);
  void *zero = KSH_HttpBodyAlloc(0);
  // Even a request for zero bytes gives a block, which leaves null to mean that the allocation was
  // refused or failed.
  EXPECT_NE(zero, nullptr);
  free(zero);
}

TEST(HttpBodyBlocks, GrowthPastTheLargestAnswerIsRefusedAndLeavesTheBlock) {
  void *block = KSH_HttpBodyAlloc(100);
  ASSERT_NE(block, nullptr);
  memset(block, 'q', 100);
  void *before = block;
  // A refused growth gives 6 and changes neither the pointer nor the block, so the caller still
  // owns it and has to give it back.
  EXPECT_EQ(KSH_HttpBodyGrow(&block, KSH_HttpMaxAnswer() + 2), 6);
  EXPECT_EQ(block, before);
  EXPECT_EQ(KSH_HttpBodyAlloc(KSH_HttpMaxAnswer() + 2), nullptr);
  // The block is passed by address because growing may move it; the last of the 100 old bytes is
  // then checked in the new place.
  ASSERT_EQ(KSH_HttpBodyGrow(&block, 200000), 0);
  EXPECT_EQ(static_cast<char *>(block)[99], 'q');
  KSH_HttpBodyRecycle(block);
}

}  // namespace
