// The HTTP service over libmicrohttpd: one daemon with a thread per connection, started with the
// first published service and stopped with the last deletion. The whole request (head and
// bounded body) is collected before the service's callback runs on the connection's own thread,
// so that a request is never handed from thread to thread, and a callback that blocks (a slow
// hub) holds up no other connection; the callback's answer is collected in memory (or names a file descriptor) and handed
// to the daemon when the callback returns. What libmicrohttpd does not enforce is added here
// through its hooks: the request head is checked in the first call of the access handler, a
// deadline thread watches every connection (started and closed through the connection
// notifications), and the answers' memory is counted across all connections.
#include "platform/ksh_http.h"

#include <arpa/inet.h>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <malloc.h>
#include <time.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/ksh_metrics.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_trace.h"

KSH_TRACE_UNIT("ksh_http");

namespace {
struct ConnWatch;
void freeAnswerBlock(void *block);
}  // namespace

struct KSH_HttpService {
  std::string name;
  KSH_HttpHandler handler = nullptr;
  void *context = nullptr;
  KSH_HttpInlineTest inlineTest = nullptr;
  std::string title;
  std::string servicePoint;
  bool published = false;
  std::atomic<bool> deleted{false};  // written under gListener.mu
  std::atomic<int> inflight{0};  // callbacks routed to this service and not yet returned
  std::condition_variable cv;    // waited on by the listen call, under gListener.mu
  // Callbacks of this service that may block and are running (at most KSH_HTTP_THREADS), and
  // those waiting for one of them to end; slotMu and slotCv serve the waits only.
  std::atomic<int> running{0};
  std::atomic<int> waiting{0};
  std::mutex slotMu;
  std::condition_variable slotCv;
};

struct KSH_HttpRequest {
  std::string uri;  // as received
  bool wholeTarget = false;  // uri was copied before libmicrohttpd split the query off
  std::string path;
  std::string query;
  bool hasQuery = false;
  std::string method;
  std::string client;
  struct MHD_Connection *connection = nullptr;
  bool started = false;
  // Body
  char *body = nullptr;
  size_t bodyLength = 0;
  size_t bodyCapacity = 0;
  bool tooLarge = false;
  size_t discarded = 0;
  bool refused = false;  // an error answer was queued before the body was read
  ConnWatch *watch = nullptr;  // the connection's deadlines (null when not tracked)
  // Answer
  bool responded = false;
  int status = 500;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  char *out = nullptr;
  size_t outLength = 0;
  size_t outCapacity = 0;
  bool outFailed = false;
  int failStatus = 500;  // the status of the error page that replaces a failed answer
  int fd = -1;
  long fdSize = 0;
  // For the counters and the observer
  int64_t startMicros = 0;  // when the head was complete
  const char *version = "";
  int kind = KSH_KIND_OTHER;
  int fault = KSH_FAULT_NONE;
  int sentStatus = 0;       // 0 until an answer was queued
  size_t sentBytes = 0;

  ~KSH_HttpRequest() {
    free(body);
    freeAnswerBlock(out);
    if (fd >= 0) close(fd);
  }
};

namespace {

struct Listener {
  std::shared_mutex routeMu;  // guards services (read by every request)
  std::mutex mu;              // guards the daemon's life and the services' listen state
  std::vector<KSH_HttpService *> services;  // published, in order of publication
  struct MHD_Daemon *daemon = nullptr;
  bool starting = false;
  std::string address;
  int port = 0;
  std::string error;
  std::string serviceId = "nex";
  size_t maxBody = 16u << 20;
  struct Dispatch *dispatch = nullptr;  // the running daemons' dispatch state
  struct Watchdog *watchdog = nullptr;  // the running daemon's deadline thread
  struct MHD_Daemon *tlsDaemon = nullptr;  // the TLS listener beside the plain one (KSH_HTTPS_PORT)
  int tlsPort = 0;
  std::string tlsCert, tlsKey;  // PEM texts of the running TLS listener
  int quiescedFd[2] = {-1, -1};  // under mu: the listening sockets after KSH_HttpStopAccepting, closed after the daemons
  std::atomic<bool> stopping{false};  // answers ask their connections to close
  std::atomic<int> inflight{0};  // requests whose head was read and whose end was not reported yet
  KSH_HttpService endpoints[4];  // under routeMu: paths outside every service (name holds the path)
  int endpointCount = 0;         // under routeMu
  std::atomic<KSH_HttpObserver> observer{nullptr};
};

// What the connection threads of the daemons share: whether they are stopping (later requests
// are refused) and how many callbacks of one service may block at once. Each listener has its
// own, so a listener started while the previous one is still stopping never shares state with it.
struct Dispatch {
  std::atomic<bool> stopping{false};
  int perService = 32;  // KSH_HTTP_THREADS
};

Listener gListener;

const char kTooLargePage[] =
    "<HTML><HEAD><TITLE>Request Too Large</TITLE></HEAD><BODY><H2>Request Failed:</H2>"
    "The request body is larger than this server accepts.</BODY></HTML>";
const char kBadRequestPage[] =
    "<HTML><HEAD><TITLE>Bad Request</TITLE></HEAD><BODY><H2>Request Failed:</H2>"
    "The request is malformed.</BODY></HTML>";
const char kNoServicePage[] =
    "<HTML><HEAD><TITLE>No Service</TITLE></HEAD><BODY><H2>Request Failed:</H2>"
    "No web service is published.</BODY></HTML>";
const char kBusyPage[] =
    "<HTML><HEAD><TITLE>Service Unavailable</TITLE></HEAD><BODY><H2>Request Failed:</H2>"
    "The server has no room for the answer now; try again later.</BODY></HTML>";
const char kTooLargeAnswerPage[] =
    "<HTML><HEAD><TITLE>Request Failed</TITLE></HEAD><BODY><H2>Request Failed:</H2>"
    "The answer is larger than this server sends.</BODY></HTML>";
const char kUnansweredPage[] =
    "<HTML><HEAD><TITLE>Request Failed</TITLE></HEAD><BODY><H2>Request Failed:</H2>"
    "The request was not answered.</BODY></HTML>";

const char kTimeoutPage[] =
    "<HTML><HEAD><TITLE>Request Timeout</TITLE></HEAD><BODY><H2>Request Failed:</H2>"
    "The request was not received in time.</BODY></HTML>";
const char kMethodPage[] =
    "<HTML><HEAD><TITLE>Method Not Allowed</TITLE></HEAD><BODY><H2>Request Failed:</H2>"
    "This server answers GET, HEAD and POST only.</BODY></HTML>";
const char kCodingPage[] =
    "<HTML><HEAD><TITLE>Not Implemented</TITLE></HEAD><BODY><H2>Request Failed:</H2>"
    "The transfer coding of the request body is not one this server reads.</BODY></HTML>";
const char kTimeoutHead[] =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
    "Content-Length: ";

// Microseconds on the fine monotonic clock, for request durations.
int64_t monotonicMicros() {
  struct timespec ts = {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Milliseconds on a monotonic clock; the coarse clock is enough for deadlines of seconds and
// costs no system call.
int64_t nowMs() {
  struct timespec ts = {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- connection deadlines ----
// libmicrohttpd's own time-out counts idle time, so a client that sends a byte now and then
// holds its connection for ever. Every connection is watched here instead: its request head
// must be complete within the head time-out of the connection's start or of its previous
// answer (else 408 and close), and a request body must keep an average rate once it has taken
// the grace time (else close). While a request is served or answered no deadline applies.

enum ConnPhase : int {
  kPhaseHead,     // waiting for a request head
  kPhaseBody,     // reading a request body
  kPhaseBusy,     // the request is being served or answered
  kPhaseExpired,  // a deadline passed: the watchdog has shut the socket
};

struct Watchdog;

struct ConnWatch {
  Watchdog *owner = nullptr;
  int fd = -1;
  bool tls = false;  // a TLS connection: no plain-text answer is written into it
  std::atomic<int> phase{kPhaseHead};
  std::atomic<int64_t> since{0};         // nowMs() when the phase began
  std::atomic<uint64_t> bodyBytes{0};    // bytes of the body received so far
  ConnWatch *prev = nullptr;             // under Watchdog::mu
  ConnWatch *next = nullptr;             // under Watchdog::mu
};

// The deadline thread of one daemon and the connections it watches.
struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  ConnWatch *head = nullptr;  // under mu
  bool stopping = false;      // under mu
  std::thread thread;
  int64_t headerTimeoutMs = 10000;
  uint64_t minRate = 0;        // bytes per second; 0: no rate is asked
  int64_t bodyGraceMs = 10000;  // the rate is asked only after this much of a body
};

// Whether a body that began at since and has brought bytes so far is too slow at now.
bool bodyTooSlow(const Watchdog *w, int64_t since, uint64_t bytes, int64_t now) {
  int64_t elapsed = now - since;
  if (w->minRate == 0 || elapsed <= w->bodyGraceMs) return false;
  return bytes * 1000 < w->minRate * static_cast<uint64_t>(elapsed);
}

// Marks a connection expired in phase from (unless it has moved on) and shuts its socket, which
// makes the daemon read the end of the stream and close it. The caller holds w->mu, so the
// daemon (which unlinks a connection under it before closing the socket) cannot close fd meanwhile.
void expire(ConnWatch *c, int from) {
  int expected = from;
  if (!c->phase.compare_exchange_strong(expected, kPhaseExpired)) return;
  if (from == kPhaseHead && !c->tls) {
    // Nothing else writes on the connection while it waits for a head: the previous answer
    // has been sent whole.
    std::string answer = std::string(kTimeoutHead) + std::to_string(sizeof kTimeoutPage - 1) + "\r\n\r\n";
    answer += kTimeoutPage;
    (void)send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    KSH_TRC(KSH_TRC_DETAIL, "Closed a connection whose request head did not arrive in time");
  } else {
    KSH_TRC(KSH_TRC_DETAIL, "Closed a connection whose request body came too slowly");
  }
  shutdown(c->fd, SHUT_RDWR);
}

void watchdogThread(Watchdog *w) {
  std::unique_lock<std::mutex> lock(w->mu);
  while (!w->stopping) {
    w->cv.wait_for(lock, std::chrono::milliseconds(200));
    int64_t now = nowMs();
    for (ConnWatch *c = w->head; c != nullptr; c = c->next) {
      int phase = c->phase.load();
      if (phase == kPhaseHead && now - c->since.load() > w->headerTimeoutMs) expire(c, kPhaseHead);
      else if (phase == kPhaseBody && bodyTooSlow(w, c->since.load(), c->bodyBytes.load(), now))
        expire(c, kPhaseBody);
    }
  }
}

void notifyConnection(void *cls, struct MHD_Connection *connection, void **socketContext,
                      enum MHD_ConnectionNotificationCode code) {
  Watchdog *w = static_cast<Watchdog *>(cls);
  KSH_MetricsConnection(code == MHD_CONNECTION_NOTIFY_STARTED ? 1 : -1);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    ConnWatch *c = info != nullptr ? new (std::nothrow) ConnWatch : nullptr;
    if (c == nullptr) return;  // not watched; the idle time-out still holds
    c->owner = w;
    c->fd = info->connect_fd;
    const union MHD_ConnectionInfo *session = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    c->tls = session != nullptr && session->tls_session != nullptr;
    c->since = nowMs();
    std::lock_guard<std::mutex> lock(w->mu);
    c->next = w->head;
    if (w->head != nullptr) w->head->prev = c;
    w->head = c;
    *socketContext = c;
    return;
  }
  ConnWatch *c = static_cast<ConnWatch *>(*socketContext);
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    if (c->prev != nullptr) c->prev->next = c->next;
    else w->head = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
  }
  delete c;
  *socketContext = nullptr;
}

ConnWatch *watchOf(struct MHD_Connection *connection) {
  const union MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<ConnWatch *>(info->socket_context) : nullptr;
}

// A deadline thread, or null when it could not start.
Watchdog *startWatchdog(int64_t headerTimeoutMs, uint64_t minRate) {
  Watchdog *w = new (std::nothrow) Watchdog;
  if (w == nullptr) return nullptr;
  w->headerTimeoutMs = headerTimeoutMs;
  w->minRate = minRate;
  try {
    w->thread = std::thread(watchdogThread, w);
  } catch (...) {
    delete w;
    return nullptr;
  }
  return w;
}

// Ends the deadline thread (after the daemon has stopped: no connection is left) and frees it.
void stopWatchdog(Watchdog *w) {
  if (w == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    w->stopping = true;
    w->cv.notify_all();
  }
  w->thread.join();
  delete w;
}

// ---- the request head ----
// libmicrohttpd reads any method and any transfer coding, keeps the first of several
// Content-Length headers and ends a request-line item at a NUL, so these are checked here,
// before anything of the request is used.

// What the headers of a request say about its framing.
struct Framing {
  int lengths = 0;            // Content-Length headers
  std::string length;         // the first one's value
  bool lengthsDisagree = false;
  bool lengthMalformed = false;
  int codings = 0;            // Transfer-Encoding headers
  bool onlyChunked = true;    // every one is exactly "chunked", and there is one
};

bool allDigits(const char *v) {
  if (*v == '\0') return false;
  for (; *v; ++v)
    if (*v < '0' || *v > '9') return false;
  return true;
}

MHD_Result scanFraming(void *cls, enum MHD_ValueKind, const char *key, const char *value) {
  Framing *f = static_cast<Framing *>(cls);
  if (key == nullptr) return MHD_YES;
  const char *v = value ? value : "";
  if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
    if (!allDigits(v)) f->lengthMalformed = true;
    if (f->lengths++ == 0) f->length = v;
    else if (f->length != v) f->lengthsDisagree = true;
  } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
    if (f->codings++ > 0 || strcasecmp(v, "chunked") != 0) f->onlyChunked = false;
  }
  return MHD_YES;
}

// Whether the client sent a NUL inside the request line. libmicrohttpd splits the line in
// place, in the order method, target, version, writing a NUL over each separating blank (and
// skipping further blanks after the method); the target was copied whole (up to any NUL) when
// the request began. So in a line without a NUL of the client's, only blanks lie between the
// method's end and the target, and the version follows the copied target directly. Pointers
// laid out in any other way are not judged (false).
bool lineHasNul(const char *method, const char *url, const char *version, size_t targetLength) {
  const uintptr_t kMaxLine = 1u << 20;
  if (method == nullptr || url == nullptr || version == nullptr) return false;
  uintptr_t m = reinterpret_cast<uintptr_t>(method);
  uintptr_t u = reinterpret_cast<uintptr_t>(url);
  uintptr_t v = reinterpret_cast<uintptr_t>(version);
  if (!(m < u && u < v && v - m < kMaxLine)) return false;
  const char *methodEnd = method + strlen(method);
  if (methodEnd >= url) return false;
  for (const char *p = methodEnd + 1; p < url; ++p)
    if (*p != ' ' && *p != '\t') return true;
  return version > url + targetLength + 1;
}

// The status a request head is refused with (the connection is closed after it), or 0 when the
// request is served; *hasBody tells whether a body follows.
unsigned checkHead(struct MHD_Connection *connection, const KSH_HttpRequest *req, const char *url,
                   const char *method, const char *version, bool *hasBody) {
  *hasBody = false;
  if (req->wholeTarget && lineHasNul(method, url, version, req->uri.size())) {
    KSH_TRC(KSH_TRC_DETAIL, "Refused: a NUL byte in the request line");
    return MHD_HTTP_BAD_REQUEST;
  }
  if (strcmp(req->method.c_str(), "GET") != 0 && strcmp(req->method.c_str(), "HEAD") != 0 &&
      strcmp(req->method.c_str(), "POST") != 0) {
    std::string shown = KSH_MaskSecrets(req->method.substr(0, 32));
    KSH_TRC(KSH_TRC_DETAIL, "Refused: method %s", shown.c_str());
    return MHD_HTTP_METHOD_NOT_ALLOWED;
  }
  Framing f;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &scanFraming, &f);
  if (f.lengths > 0 && f.codings > 0) {
    // Two framings at once let a proxy and this server disagree on where the request ends.
    KSH_TRC(KSH_TRC_DETAIL, "Refused: Content-Length and Transfer-Encoding together");
    return MHD_HTTP_BAD_REQUEST;
  }
  if (f.lengthsDisagree || f.lengthMalformed) {
    // The same: which length holds is for the client to say once.
    KSH_TRC(KSH_TRC_DETAIL, "Refused: Content-Length headers that disagree or are not numbers");
    return MHD_HTTP_BAD_REQUEST;
  }
  if (f.codings > 0) {
    if (!f.onlyChunked) {
      KSH_TRC(KSH_TRC_DETAIL, "Refused: a transfer coding other than chunked");
      return MHD_HTTP_NOT_IMPLEMENTED;
    }
    *hasBody = true;
  }
  if (f.lengths > 0) {
    errno = 0;
    unsigned long long n = strtoull(f.length.c_str(), nullptr, 10);
    if (errno != 0 || n > gListener.maxBody) {
      KSH_TRC(KSH_TRC_DETAIL, "Refused: body of %s bytes", f.length.c_str());
      return MHD_HTTP_CONTENT_TOO_LARGE;
    }
    *hasBody = n > 0;
  }
  return 0;
}

// ---- memory for answers ----
// Answers are collected whole before they are sent, so the memory they take is counted across
// all connections: a block of an answer is counted (by its usable size) from its allocation
// until it is freed or kept for reuse. A request that may block starts only when a reserve for
// its answer fits under the bound (it waits a while for that, holding nothing, else gets 503);
// its answer's blocks draw on that reserve first and then on what is left under the bound, and
// growth past it fails at once (a request that holds memory never waits for memory, so two
// requests cannot wait for each other).

struct AnswerMemory {
  std::atomic<size_t> used{0};                  // bytes counted: blocks in use and reserves
  std::atomic<size_t> limit{size_t(1) << 30};  // KSH_MAX_ANSWERS_MEMORY
  std::atomic<size_t> maxAnswer{size_t(256) << 20};  // KSH_MAX_ANSWER
  std::atomic<int> waitMs{10000};               // KSH_ANSWERS_WAIT
  std::atomic<int> waiters{0};
  std::mutex mu;  // with cv: waits for room
  std::condition_variable cv;
};

// The envelope and declaration around a body of the largest size still fit.
const size_t kAnswerSlack = 64u << 10;
// The reserve of a request: most answers fit in it.
const size_t kAnswerReserve = 32u << 10;

// What is left of the reserve of the request that this thread runs.
thread_local size_t tAnswerReserve = 0;

AnswerMemory &answerMemory() {
  static AnswerMemory *a = new AnswerMemory;  // lives for the process: answers may end during exit
  return *a;
}

// Counts n more bytes when the bound allows it now; false leaves nothing counted.
bool tryTakeAnswerMemory(AnswerMemory &a, size_t n) {
  size_t limit = a.limit.load();
  size_t cur = a.used.load();
  while (cur + n <= limit || n == 0) {
    if (a.used.compare_exchange_weak(cur, cur + n)) return true;
  }
  return false;
}

// Counts n more bytes of this thread's answer: from its reserve, then from what is left under the
// bound. Never waits. false when there is no room.
bool takeAnswerMemory(size_t n) {
  if (tAnswerReserve >= n) {
    tAnswerReserve -= n;
    return true;
  }
  AnswerMemory &a = answerMemory();
  if (!tryTakeAnswerMemory(a, n - tAnswerReserve)) {
    KSH_TRC(KSH_TRC_DETAIL, "No room for %zu more bytes of answers (%zu counted)", n, a.used.load());
    return false;
  }
  tAnswerReserve = 0;
  return true;
}

void giveAnswerMemory(size_t n) {
  AnswerMemory &a = answerMemory();
  // A block that was never counted (one of the C allocator handed in by a caller) must not
  // wrap the count around.
  size_t cur = a.used.load();
  while (!a.used.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
  if (a.waiters.load() > 0) {
    std::lock_guard<std::mutex> lock(a.mu);
    a.cv.notify_all();
  }
}

// Takes the reserve of the request this thread is about to run, waiting (bounded) for room
// under the bound. false when none came.
bool reserveAnswerMemory() {
  AnswerMemory &a = answerMemory();
  size_t n = std::min(kAnswerReserve, a.limit.load() / 2);
  if (!tryTakeAnswerMemory(a, n)) {
    std::unique_lock<std::mutex> lock(a.mu);
    ++a.waiters;
    bool ok = a.cv.wait_for(lock, std::chrono::milliseconds(a.waitMs.load()),
                            [&a, n] { return tryTakeAnswerMemory(a, n); });
    --a.waiters;
    if (!ok) return false;
  }
  tAnswerReserve = n;
  return true;
}

// Gives back what the request that this thread ran left of its reserve.
void endAnswerReserve() {
  size_t n = tAnswerReserve;
  tAnswerReserve = 0;
  if (n > 0) giveAnswerMemory(n);
}

// Grows (or makes, for null) a counted block to hold size bytes. 0; 6 when size passes limit;
// 7 when memory is short or there is no room under the bound. *block is unchanged on failure.
int growAnswerBlock(void **block, size_t size, size_t limit) {
  if (size > limit) return 6;
  size_t old = *block != nullptr ? malloc_usable_size(*block) : 0;
  if (size <= old && *block != nullptr) return 0;
  size_t extra = size - old;
  if (!takeAnswerMemory(extra)) return 7;
  void *grown = realloc(*block, size);
  if (grown == nullptr) {
    giveAnswerMemory(extra);
    return 7;
  }
  // Settle the count on the size the allocator really gave.
  size_t real = malloc_usable_size(grown);
  if (real > size) answerMemory().used += real - size;
  else if (real < size) giveAnswerMemory(size - real);
  *block = grown;
  return 0;
}

void freeAnswerBlock(void *block) {
  if (block == nullptr) return;
  giveAnswerMemory(malloc_usable_size(block));
  free(block);
}

// Grows the request's answer to hold need bytes (doubling, within the bound of one answer).
// 0, 6 or 7 as growAnswerBlock.
int growAnswer(KSH_HttpRequest *req, size_t need) {
  if (need <= req->outCapacity) return 0;
  size_t limit = answerMemory().maxAnswer.load() + kAnswerSlack;
  if (need > limit) return 6;
  size_t cap = req->outCapacity ? req->outCapacity : 4096;
  while (cap < need) cap *= 2;
  if (cap > limit) cap = limit;
  void *block = req->out;
  int rc = growAnswerBlock(&block, cap, limit);
  if (rc != 0) return rc;
  req->out = static_cast<char *>(block);
  req->outCapacity = cap;
  return 0;
}

// Marks the request's answer as failed: it becomes an error page, 500 when it grew too large
// (rc 6), 503 when there was no memory for it (rc 7).
void failAnswer(KSH_HttpRequest *req, int rc) {
  req->outFailed = true;
  req->failStatus = rc == 7 ? 503 : 500;
}

bool growTo(char **buf, size_t *capacity, size_t need) {
  if (need <= *capacity) return true;
  size_t cap = *capacity ? *capacity : 4096;
  while (cap < need) {
    if (cap > (SIZE_MAX / 2)) return false;
    cap *= 2;
  }
  char *grown = static_cast<char *>(realloc(*buf, cap));
  if (grown == nullptr) return false;
  *buf = grown;
  *capacity = cap;
  return true;
}

// The name of the service a path asks for: "///nex/NAME/...", "/NAME/...".
std::string requestedService(const std::string &path, const std::string &serviceId) {
  size_t i = path.find_first_not_of('/');
  if (i == std::string::npos) return std::string();
  size_t end = path.find('/', i);
  std::string first = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
  if (strcasecmp(first.c_str(), serviceId.c_str()) != 0 || end == std::string::npos) return first;
  i = path.find_first_not_of('/', end);
  if (i == std::string::npos) return std::string();
  end = path.find('/', i);
  return path.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

// The service for a path, under the route lock, counted as in use until callDone; null when
// nothing is published.
KSH_HttpService *route(const std::string &path) {
  std::shared_lock<std::shared_mutex> lock(gListener.routeMu);
  if (gListener.services.empty()) return nullptr;
  std::string want = requestedService(path, gListener.serviceId);
  KSH_HttpService *chosen = nullptr;
  KSH_HttpService *soap = nullptr;
  for (KSH_HttpService *s : gListener.services) {
    if (!want.empty() && strcasecmp(s->name.c_str(), want.c_str()) == 0) {
      chosen = s;
      break;
    }
    if (soap == nullptr && strcasecmp(s->name.c_str(), "soap") == 0) soap = s;
  }
  if (chosen == nullptr) chosen = soap ? soap : gListener.services.front();
  ++chosen->inflight;
  return chosen;
}

// The endpoint for a GET or HEAD of its exact path, counted as in use like route; null when the
// request is for the services.
KSH_HttpService *endpoint(const KSH_HttpRequest *req) {
  if (req->method != "GET" && req->method != "HEAD") return nullptr;
  std::shared_lock<std::shared_mutex> lock(gListener.routeMu);
  for (int i = 0; i < gListener.endpointCount; ++i) {
    KSH_HttpService *e = &gListener.endpoints[i];
    if (e->name == req->path) {
      ++e->inflight;
      return e;
    }
  }
  return nullptr;
}

// Ends a use counted by route; the listen call of a deleted service returns after the last one,
// so that nothing the callback uses (the hub) goes away under it.
void callDone(KSH_HttpService *service) {
  // A use that is not the last ends without the lock. The last one ends under gListener.mu, the
  // lock the listen call of a deleted service waits with: that call returns (and the service may
  // be freed) as soon as it sees the count at 0, so nothing may touch the service after a
  // decrement to 0 made outside the lock.
  int n = service->inflight.load();
  while (n > 1)
    if (service->inflight.compare_exchange_weak(n, n - 1)) return;
  std::lock_guard<std::mutex> lock(gListener.mu);
  if (--service->inflight == 0 && service->deleted.load()) service->cv.notify_all();
}

// Runs the service's callback for the request; the use of the service goes on.
void runHandler(KSH_HttpService *service, KSH_HttpRequest *req) {
  int rc = service->handler(req, service->context);
  if (rc != 0) KSH_TRC(KSH_TRC_DETAIL, "Request handler result %d", rc);
}

// Runs the service's callback for the request and ends the use counted by route.
void runCallback(KSH_HttpService *service, KSH_HttpRequest *req) {
  runHandler(service, req);
  callDone(service);
}

MHD_Result queueStatic(KSH_HttpRequest *req, unsigned status, const char *page) {
  struct MHD_Connection *connection = req->connection;
  req->sentStatus = static_cast<int>(status);
  req->sentBytes = strlen(page);
  struct MHD_Response *r =
      MHD_create_response_from_buffer(strlen(page), const_cast<char *>(page), MHD_RESPMEM_PERSISTENT);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD, POST");
  if (status >= 400 || gListener.stopping.load()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result rc = MHD_queue_response(connection, status, r);
  MHD_destroy_response(r);
  return rc;
}

void *uriLog(void *, const char *uri, struct MHD_Connection *connection) {
  KSH_HttpRequest *req = new (std::nothrow) KSH_HttpRequest;
  if (req == nullptr) return nullptr;
  req->uri = uri ? uri : "";
  req->wholeTarget = true;
  req->connection = connection;
  size_t q = req->uri.find('?');
  if (q == std::string::npos) {
    req->path = req->uri;
  } else {
    req->path = req->uri.substr(0, q);
    req->query = req->uri.substr(q + 1);
    req->hasQuery = true;
  }
  return req;
}

// The path and query stay as received: the layers above decode what they use.
size_t unescapeNone(void *, struct MHD_Connection *, char *s) { return strlen(s); }

// Counts an answered request and shows it to the observer (the access log).
void reportExchange(KSH_HttpRequest *req, bool complete) {
  if (!req->started || req->sentStatus == 0) return;  // nothing was answered
  size_t bytes = complete && req->method != "HEAD" ? req->sentBytes : 0;
  int64_t micros = monotonicMicros() - req->startMicros;
  KSH_MetricsRequest(req->kind, req->fault, req->sentStatus, bytes, micros);
  KSH_HttpObserver observer = gListener.observer.load();
  if (observer == nullptr) return;
  auto header = [req](const char *name) {
    const char *v = MHD_lookup_connection_value(req->connection, MHD_HEADER_KIND, name);
    return v ? v : "";
  };
  KSH_HttpExchange e{req->client.c_str(), req->method.c_str(), req->uri.c_str(), req->version,
                     header(MHD_HTTP_HEADER_REFERER), header(MHD_HTTP_HEADER_USER_AGENT), req->sentStatus,
                     bytes, micros, req->kind, complete};
  observer(&e);
}

void completed(void *, struct MHD_Connection *connection, void **reqCls, enum MHD_RequestTerminationCode toe) {
  KSH_HttpRequest *req = static_cast<KSH_HttpRequest *>(*reqCls);
  if (req != nullptr) {
    reportExchange(req, toe == MHD_REQUEST_TERMINATED_COMPLETED_OK);
    if (req->started) --gListener.inflight;
  }
  if (ConnWatch *c = watchOf(connection)) {
    // The answer has been sent: the next request head is due within the head time-out.
    c->since = nowMs();
    int expected = kPhaseBusy;
    if (!c->phase.compare_exchange_strong(expected, kPhaseHead) && expected == kPhaseBody) c->phase = kPhaseHead;
  }
  if (toe != MHD_REQUEST_TERMINATED_COMPLETED_OK && req != nullptr)
    KSH_TRC(KSH_TRC_STEP, "Request %s ended early (%d)", KSH_MaskSecrets(req->uri).c_str(), static_cast<int>(toe));
  delete req;
  *reqCls = nullptr;
}

void mhdLog(void *, const char *fmt, va_list ap) {
  char line[512];
  vsnprintf(line, sizeof line, fmt, ap);
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  KSH_TRC(KSH_TRC_DETAIL, "HTTP: %s", line);
}

std::string clientAddress(struct MHD_Connection *connection) {
  const union MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return std::string();
  char text[INET6_ADDRSTRLEN] = "";
  const struct sockaddr *sa = info->client_addr;
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text);
  return text;
}

// Blocks of answer bodies already sent, kept for the next answers (KSH_HttpBodyAlloc).
struct BodyPool {
  std::mutex mu;
  std::vector<void *> blocks;
  size_t bytes = 0;  // usable bytes of the blocks kept
};
const size_t kBodyPoolBytes = 8u << 20;  // at most this much memory is kept
const size_t kBodyBlockMax = 1u << 20;   // larger blocks go back to the allocator
BodyPool &bodyPool() {
  static BodyPool *p = new BodyPool;  // lives for the process: answers may end during exit
  return *p;
}

void recycleBody(void *block) { KSH_HttpBodyRecycle(block); }

// Hands the callback's answer to the daemon.
MHD_Result queueAnswer(KSH_HttpRequest *req) {
  if (req->outFailed) {
    // Nothing of a failed answer goes out: it is dropped, and the memory with it.
    freeAnswerBlock(req->out);
    req->out = nullptr;
    req->outLength = req->outCapacity = 0;
    if (req->failStatus == 503) return queueStatic(req, MHD_HTTP_SERVICE_UNAVAILABLE, kBusyPage);
    return queueStatic(req, MHD_HTTP_INTERNAL_SERVER_ERROR, kTooLargeAnswerPage);
  }
  if (!req->responded) return queueStatic(req, MHD_HTTP_INTERNAL_SERVER_ERROR, kUnansweredPage);
  struct MHD_Response *r = nullptr;
  if (req->fd >= 0) {
    r = MHD_create_response_from_fd(static_cast<size_t>(req->fdSize), req->fd);
    if (r != nullptr) req->fd = -1;  // the response closes it
  } else {
    if (req->out != nullptr) {
      // The body's block is kept for a later answer once it has been sent.
      r = MHD_create_response_from_buffer_with_free_callback(req->outLength, req->out, &recycleBody);
    } else {
      r = MHD_create_response_from_buffer(0, const_cast<char *>(""), MHD_RESPMEM_PERSISTENT);
    }
    if (r != nullptr) req->out = nullptr;
  }
  if (r == nullptr) return MHD_NO;
  req->sentStatus = req->status;
  req->sentBytes = req->fdSize > 0 && req->outLength == 0 ? static_cast<size_t>(req->fdSize) : req->outLength;
  if (!req->contentType.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, req->contentType.c_str());
  for (const auto &h : req->headers) MHD_add_response_header(r, h.first.c_str(), h.second.c_str());
  // A stopping server lets its clients know that the connection ends with this answer.
  if (gListener.stopping.load()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result rc = MHD_queue_response(req->connection, static_cast<unsigned>(req->status), r);
  MHD_destroy_response(r);
  return rc;
}

// Takes one of the service's places for a callback that may block, waiting while all of them are
// taken. Each service has its own places, so a hub whose callbacks all wait on it leaves other
// hubs' requests free to run.
void enterSlot(KSH_HttpService *service, int limit) {
  int n = service->running.load();
  while (n < limit)
    if (service->running.compare_exchange_weak(n, n + 1)) return;
  auto take = [service, limit] {
    int m = service->running.load();
    while (m < limit)
      if (service->running.compare_exchange_weak(m, m + 1)) return true;
    return false;
  };
  std::unique_lock<std::mutex> lock(service->slotMu);
  ++service->waiting;
  service->slotCv.wait(lock, take);
  --service->waiting;
}

void leaveSlot(KSH_HttpService *service) {
  --service->running;
  if (service->waiting.load() > 0) {
    std::lock_guard<std::mutex> lock(service->slotMu);
    service->slotCv.notify_one();
  }
}

MHD_Result accessHandler(void *cls, struct MHD_Connection *connection, const char *url, const char *method,
                         const char *version, const char *uploadData, size_t *uploadSize, void **reqCls) {
  KSH_HttpRequest *req = static_cast<KSH_HttpRequest *>(*reqCls);
  if (req == nullptr) {
    req = static_cast<KSH_HttpRequest *>(uriLog(nullptr, url, connection));
    if (req == nullptr) return MHD_NO;
    req->wholeTarget = false;  // url has lost its query by now
    *reqCls = req;
  }
  if (!req->started) {
    req->started = true;
    ++gListener.inflight;
    req->startMicros = monotonicMicros();
    req->version = version != nullptr && strcmp(version, "HTTP/1.0") == 0 ? "HTTP/1.0" : "HTTP/1.1";
    req->connection = connection;
    req->method = method ? method : "";
    req->client = clientAddress(connection);
    req->watch = watchOf(connection);
    bool hasBody = false;
    unsigned refusal = checkHead(connection, req, url, method, version, &hasBody);
    if (req->watch != nullptr) {
      // The head is complete: its deadline ends, and a body's rate is measured from now.
      req->watch->since = nowMs();
      req->watch->bodyBytes = 0;
      int expected = kPhaseHead;
      if (!req->watch->phase.compare_exchange_strong(expected, hasBody ? kPhaseBody : kPhaseBusy) &&
          expected == kPhaseExpired)
        return MHD_NO;  // the deadline passed first: the connection is closing
      if (expected != kPhaseHead) req->watch->phase = hasBody ? kPhaseBody : kPhaseBusy;
    }
    if (refusal != 0) {
      req->refused = true;
      req->tooLarge = refusal == MHD_HTTP_CONTENT_TOO_LARGE;
      const char *page = refusal == MHD_HTTP_METHOD_NOT_ALLOWED ? kMethodPage
                         : refusal == MHD_HTTP_NOT_IMPLEMENTED  ? kCodingPage
                         : refusal == MHD_HTTP_CONTENT_TOO_LARGE ? kTooLargePage
                                                                 : kBadRequestPage;
      return queueStatic(req, refusal, page);
    }
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    size_t n = *uploadSize;
    *uploadSize = 0;
    if (req->watch != nullptr) {
      uint64_t bytes = req->watch->bodyBytes += n;
      if (bodyTooSlow(req->watch->owner, req->watch->since.load(), bytes, nowMs())) {
        KSH_TRC(KSH_TRC_DETAIL, "Closed a connection whose request body came too slowly");
        return MHD_NO;
      }
    }
    if (req->refused) return MHD_YES;  // discarded
    if (req->tooLarge) {
      // The rest is read and dropped, so that the client is still there to hear the 413 (closing
      // on unread data would reset the connection); one that goes on far beyond is cut off.
      req->discarded += n;
      size_t budget = gListener.maxBody > (1u << 20) ? gListener.maxBody : (1u << 20);
      return req->discarded > budget ? MHD_NO : MHD_YES;
    }
    if (req->bodyLength + n > gListener.maxBody) {
      req->tooLarge = true;
      free(req->body);
      req->body = nullptr;
      req->bodyLength = req->bodyCapacity = 0;
      KSH_TRC(KSH_TRC_DETAIL, "Refused: chunked body beyond %zu bytes", gListener.maxBody);
      req->discarded = n;
      return MHD_YES;  // answered with 413 when the body has ended
    }
    if (!growTo(&req->body, &req->bodyCapacity, req->bodyLength + n + 1)) return MHD_NO;
    memcpy(req->body + req->bodyLength, uploadData, n);
    req->bodyLength += n;
    return MHD_YES;
  }
  if (req->watch != nullptr) req->watch->phase = kPhaseBusy;  // the whole body is in
  if (req->refused) return MHD_YES;  // the error answer is queued already
  if (req->tooLarge) {
    req->refused = true;
    return queueStatic(req, MHD_HTTP_CONTENT_TOO_LARGE, kTooLargePage);
  }

  KSH_HttpService *service = endpoint(req);
  if (service == nullptr) service = route(req->path);
  if (service == nullptr) return queueStatic(req, MHD_HTTP_SERVICE_UNAVAILABLE, kNoServicePage);
  if (service->inlineTest != nullptr && service->inlineTest(req)) {
    runCallback(service, req);
    return queueAnswer(req);
  }
  Dispatch *dispatch = static_cast<Dispatch *>(cls);
  if (dispatch->stopping.load()) {
    callDone(service);
    return queueStatic(req, MHD_HTTP_SERVICE_UNAVAILABLE, kNoServicePage);
  }
  enterSlot(service, dispatch->perService);
  if (reserveAnswerMemory()) {
    runHandler(service, req);
    endAnswerReserve();
  } else {
    KSH_TRC(KSH_TRC_DETAIL, "Refused: no room for another answer under the bound");
    failAnswer(req, 7);
  }
  // The place is given back while the use is still counted: the service may be freed as soon as
  // its last use has ended.
  leaveSlot(service);
  callDone(service);
  return queueAnswer(req);
}

// A listening socket on address:port, or -1 with error set.
int openListenSocket(const std::string &address, int port, std::string *error, int *realPort) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  struct addrinfo *res = nullptr;
  std::string service = std::to_string(port);
  int gai = getaddrinfo(address.c_str(), service.c_str(), &hints, &res);
  if (gai != 0 || res == nullptr) {
    *error = "cannot listen on " + address + ":" + service + ": not a numeric address";
    return -1;
  }
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
  if (fd < 0) {
    *error = "cannot listen on " + address + ":" + service + ": " + strerror(errno);
    freeaddrinfo(res);
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
    *error = "cannot listen on " + address + ":" + service + ": " + strerror(errno);
    close(fd);
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  struct sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  *realPort = port;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) *realPort = ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) *realPort = ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port);
  }
  return fd;
}

// A number setting of the table within its range; a number outside it is traced and the default used.
unsigned settingUnsigned(const char *name) {
  const KSH_Number n = KSH_SettingNumber(name);
  if (n.refused) {
    const KSH_Setting *s = KSH_FindSetting(name);
    KSH_TRC_ERR("Setting %s=%ld is out of range %ld..%ld; using %ld", name, n.given, s->min, s->max, n.value);
  }
  return static_cast<unsigned>(n.value);
}

// TLS 1.2 and 1.3 only, the library's usual choice of everything else.
const char kTlsPriorities[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// Reads a whole PEM file. Empty string, or why it cannot be read.
std::string readPem(const char *what, const std::string &path, std::string *text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("cannot read the HTTPS ") + what + " " + path + ": " + strerror(errno);
  text->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = std::string("cannot read the HTTPS ") + what + " " + path + ": " + strerror(errno);
      close(fd);
      return why;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > (1u << 20)) {
      close(fd);
      return std::string("the HTTPS ") + what + " " + path + " is larger than 1 MiB";
    }
  }
  close(fd);
  if (text->find("-----BEGIN ") == std::string::npos)
    return std::string("the HTTPS ") + what + " " + path + " is not a PEM file";
  return std::string();
}

// The TLS settings: KSH_HTTPS_CERT and KSH_HTTPS_KEY (PEM files) make the listener speak TLS,
// or with KSH_HTTPS_PORT a TLS listener beside the plain one. Empty string, or why not.
std::string readTlsSettings(bool *mainTls, long *tlsPort, std::string *cert, std::string *key) {
  std::string certPath = KSH_SettingString("KSH_HTTPS_CERT");
  std::string keyPath = KSH_SettingString("KSH_HTTPS_KEY");
  const char *portText = KSH_SettingText("KSH_HTTPS_PORT");
  *mainTls = false;
  *tlsPort = -1;
  if (certPath.empty() && keyPath.empty()) {
    if (portText != nullptr && *portText != '\0') return "KSH_HTTPS_PORT needs KSH_HTTPS_CERT and KSH_HTTPS_KEY";
    return std::string();
  }
  if (certPath.empty() || keyPath.empty()) return "KSH_HTTPS_CERT and KSH_HTTPS_KEY must be given together";
  if (!MHD_is_feature_supported(MHD_FEATURE_TLS)) return "this libmicrohttpd is built without TLS";
  std::string why = readPem("certificate", certPath, cert);
  if (why.empty()) why = readPem("key", keyPath, key);
  if (!why.empty()) return why;
  if (portText == nullptr || *portText == '\0') {
    *mainTls = true;
    return std::string();
  }
  char *end = nullptr;
  *tlsPort = std::strtol(portText, &end, 10);
  if (*end != '\0' || *tlsPort < 0 || *tlsPort > 65535) return std::string("KSH_HTTPS_PORT ") + portText + " is not a port number";
  return std::string();
}

// Starts one daemon on the listening socket fd, speaking TLS with cert and key when they are
// given. Null when it does not start.
struct MHD_Daemon *startDaemon(int fd, Dispatch *dispatch, Watchdog *watchdog, unsigned timeout,
                               unsigned maxConn, unsigned perIp, size_t headerLimit, const std::string *cert,
                               const std::string *key) {
  // MHD_USE_ITC lets the stop quiesce the listening socket (KSH_HttpStopAccepting); poll, not
  // select, in the connection threads: descriptors past FD_SETSIZE still work.
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG | MHD_USE_TURBO |
                   MHD_USE_ITC;
  struct MHD_OptionItem tls[] = {
      {MHD_OPTION_HTTPS_MEM_KEY, 0, cert ? const_cast<char *>(key->c_str()) : nullptr},
      {MHD_OPTION_HTTPS_MEM_CERT, 0, cert ? const_cast<char *>(cert->c_str()) : nullptr},
      {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(kTlsPriorities)},
      {MHD_OPTION_END, 0, nullptr},
  };
  if (cert != nullptr) flags |= MHD_USE_TLS;
  return MHD_start_daemon(
      flags, 0, nullptr, nullptr, &accessHandler, dispatch, MHD_OPTION_EXTERNAL_LOGGER, &mhdLog, nullptr,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT, timeout,
      MHD_OPTION_CONNECTION_LIMIT, maxConn, MHD_OPTION_PER_IP_CONNECTION_LIMIT, perIp,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, headerLimit, MHD_OPTION_URI_LOG_CALLBACK, &uriLog, nullptr,
      MHD_OPTION_UNESCAPE_CALLBACK, &unescapeNone, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &completed, nullptr,
      MHD_OPTION_NOTIFY_CONNECTION, &notifyConnection, watchdog, MHD_OPTION_ARRAY,
      cert != nullptr ? tls : tls + 3, MHD_OPTION_END);
}

// Starts the daemon; the caller holds gListener.mu. 0 or 6.
int startListener() {
  std::string address = KSH_SettingString("KSH_HTTP_BIND");
  const KSH_Number portSetting = KSH_SettingNumber("KSH_HTTP_PORT");
  long port = portSetting.value;
  if (portSetting.refused) {
    gListener.error = "cannot listen: KSH_HTTP_PORT " + std::to_string(portSetting.given) + " is not a port number";
    KSH_TRC_ERR("%s", gListener.error.c_str());
    return 6;
  }
  unsigned threads = settingUnsigned("KSH_HTTP_THREADS");
  unsigned timeout = settingUnsigned("KSH_HTTP_TIMEOUT");
  unsigned maxConn = settingUnsigned("KSH_HTTP_MAX_CONNECTIONS");
  unsigned perIp = settingUnsigned("KSH_HTTP_PER_IP");
  size_t headerLimit = settingUnsigned("KSH_HTTP_HEADER_LIMIT");
  unsigned headerTimeout = settingUnsigned("KSH_HTTP_HEADER_TIMEOUT");
  unsigned minRate = settingUnsigned("KSH_HTTP_MIN_RATE");
  // The table's ranges keep an answer of at least 1 KiB and answers' memory of at least 4 KiB.
  long maxAnswer = KSH_SettingLong("KSH_MAX_ANSWER");
  long answersMemory = KSH_SettingLong("KSH_MAX_ANSWERS_MEMORY");
  unsigned answersWait = settingUnsigned("KSH_ANSWERS_WAIT");
  AnswerMemory &answers = answerMemory();
  answers.maxAnswer = static_cast<size_t>(maxAnswer);
  answers.limit = static_cast<size_t>(answersMemory);
  answers.waitMs = static_cast<int>(answersWait) * 1000;
  gListener.maxBody = static_cast<size_t>(KSH_SettingLong("KSH_MAX_BODY"));  // at least 1 by its range
  gListener.serviceId = KSH_SettingString("KSH_SERVICEID");

  bool mainTls = false;
  long tlsPortSetting = -1;
  std::string cert, key;
  std::string error = readTlsSettings(&mainTls, &tlsPortSetting, &cert, &key);
  if (!error.empty()) {
    gListener.error = error;
    KSH_TRC_ERR("%s", error.c_str());
    return 6;
  }
  int realPort = 0;
  int fd = openListenSocket(address, static_cast<int>(port), &error, &realPort);
  if (fd < 0) {
    gListener.error = error;
    KSH_TRC_ERR("%s", error.c_str());
    return 6;
  }
  int tlsFd = -1;
  int tlsPort = 0;
  if (tlsPortSetting >= 0) {
    tlsFd = openListenSocket(address, static_cast<int>(tlsPortSetting), &error, &tlsPort);
    if (tlsFd < 0) {
      close(fd);
      gListener.error = error;
      KSH_TRC_ERR("%s", error.c_str());
      return 6;
    }
  }
  Dispatch *dispatch = new (std::nothrow) Dispatch;
  if (dispatch != nullptr) dispatch->perService = static_cast<int>(threads);
  if (dispatch == nullptr) {
    close(fd);
    if (tlsFd >= 0) close(tlsFd);
    gListener.error = "cannot start the HTTP listener: no memory";
    KSH_TRC_ERR("%s", gListener.error.c_str());
    return 6;
  }
  Watchdog *watchdog = startWatchdog(static_cast<int64_t>(headerTimeout) * 1000, minRate);
  if (watchdog == nullptr) {
    close(fd);
    if (tlsFd >= 0) close(tlsFd);
    delete dispatch;
    gListener.error = "cannot start the HTTP deadline thread";
    KSH_TRC_ERR("%s", gListener.error.c_str());
    return 6;
  }
  struct MHD_Daemon *d = startDaemon(fd, dispatch, watchdog, timeout, maxConn, perIp, headerLimit,
                                     mainTls ? &cert : nullptr, mainTls ? &key : nullptr);
  struct MHD_Daemon *td = nullptr;
  if (d != nullptr && tlsFd >= 0) {
    td = startDaemon(tlsFd, dispatch, watchdog, timeout, maxConn, perIp, headerLimit, &cert, &key);
    if (td == nullptr) {
      MHD_stop_daemon(d);
      d = nullptr;
    }
  }
  if (d == nullptr) {
    close(fd);
    if (tlsFd >= 0) close(tlsFd);
    delete dispatch;
    stopWatchdog(watchdog);
    gListener.error = !cert.empty() ? "cannot listen on " + address + ": the HTTPS certificate or key is not valid, or they do not match"
                                    : "cannot listen on " + address + ":" + std::to_string(realPort) + ": the HTTP daemon did not start";
    KSH_TRC_ERR("%s", gListener.error.c_str());
    return 6;
  }
  gListener.daemon = d;
  gListener.tlsDaemon = td;
  gListener.tlsPort = td != nullptr ? tlsPort : 0;
  gListener.tlsCert = cert;
  gListener.tlsKey = key;
  gListener.stopping = false;
  gListener.dispatch = dispatch;
  gListener.watchdog = watchdog;
  gListener.address = address;
  gListener.port = realPort;
  gListener.error.clear();
  KSH_TRC(KSH_TRC_DETAIL, "HTTP%s listener on %s:%d%s, a thread per connection, %u blocking callbacks per service",
          mainTls ? "S" : "", address.c_str(), realPort, td != nullptr ? (" and HTTPS on port " + std::to_string(tlsPort)).c_str() : "",
          threads);
  return 0;
}

}  // namespace

int KSH_HttpServiceNew(const char *name, KSH_HttpHandler handler, void *context, KSH_HttpService **service) {
  *service = nullptr;
  KSH_HttpService *s = new (std::nothrow) KSH_HttpService;
  if (s == nullptr) return 7;
  s->name = name ? name : "";
  s->handler = handler;
  s->context = context;
  *service = s;
  return 0;
}

void KSH_HttpServiceSetInline(KSH_HttpService *service, KSH_HttpInlineTest test) { service->inlineTest = test; }

void KSH_HttpRequestLabel(KSH_HttpRequest *request, int kind, int fault) {
  request->kind = kind;
  request->fault = fault;
}

void KSH_HttpSetEndpoint(const char *path, KSH_HttpHandler handler, void *context) {
  std::unique_lock<std::shared_mutex> lock(gListener.routeMu);
  KSH_HttpService *e = nullptr;
  for (int i = 0; i < gListener.endpointCount && e == nullptr; ++i)
    if (gListener.endpoints[i].name == path) e = &gListener.endpoints[i];
  if (e == nullptr) {
    if (gListener.endpointCount >= static_cast<int>(sizeof gListener.endpoints / sizeof gListener.endpoints[0])) return;
    e = &gListener.endpoints[gListener.endpointCount++];
    e->name = path;
  }
  e->handler = handler;
  e->context = context;
  e->published = true;
}

void KSH_HttpSetObserver(KSH_HttpObserver observer) { gListener.observer.store(observer); }

int KSH_HttpServicePublish(KSH_HttpService *service, const char *title, const char *servicePoint, bool *first,
                           std::string *address, int *port) {
  *first = false;
  std::lock_guard<std::mutex> lock(gListener.mu);
  if (service->deleted) return 5;
  if (gListener.daemon == nullptr) {
    int rc = startListener();
    if (rc != 0) return rc;
    *first = true;
    if (address) *address = gListener.address;
    if (port) *port = gListener.port;
  }
  service->title = title ? title : "";
  service->servicePoint = servicePoint ? servicePoint : "";
  service->published = true;
  {
    std::unique_lock<std::shared_mutex> route(gListener.routeMu);
    gListener.services.push_back(service);
  }
  KSH_TRC(KSH_TRC_DETAIL, "Published service %s at %s (%s)", service->name.c_str(), service->servicePoint.c_str(),
          service->title.c_str());
  return 0;
}

int KSH_HttpServiceListen(KSH_HttpService *service) {
  std::unique_lock<std::mutex> lock(gListener.mu);
  service->cv.wait(lock, [service] { return service->deleted && service->inflight.load() == 0; });
  return 0;
}

int KSH_HttpDrain(long millis) {
  int64_t deadline = nowMs() + millis;
  int left = gListener.inflight.load();
  if (left > 0) KSH_TRC(KSH_TRC_DETAIL, "Waiting for %d requests in flight to end", left);
  while ((left = gListener.inflight.load()) > 0 && nowMs() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (left > 0) KSH_TRC(KSH_TRC_DETAIL, "%d requests still in flight after the wait", left);
  return left;
}

void KSH_HttpStopAccepting() {
  std::lock_guard<std::mutex> lock(gListener.mu);
  gListener.stopping = true;
  struct MHD_Daemon *daemons[2] = {gListener.daemon, gListener.tlsDaemon};
  for (int i = 0; i < 2; ++i) {
    if (daemons[i] == nullptr || gListener.quiescedFd[i] >= 0) continue;
    MHD_socket fd = MHD_quiesce_daemon(daemons[i]);
    if (fd == MHD_INVALID_SOCKET) continue;
    // The socket stays open until the daemon has stopped (its threads may still look at it),
    // but it stops listening now: new clients are refused instead of waiting in the backlog.
    (void)shutdown(fd, SHUT_RDWR);
    gListener.quiescedFd[i] = fd;
    KSH_TRC(KSH_TRC_DETAIL, "HTTP listener stopped accepting connections");
  }
}

int KSH_HttpServiceDelete(KSH_HttpService *service) {
  struct MHD_Daemon *stop = nullptr;
  struct MHD_Daemon *stopTls = nullptr;
  Dispatch *dispatch = nullptr;
  Watchdog *watchdog = nullptr;
  {
    std::lock_guard<std::mutex> lock(gListener.mu);
    if (service->deleted) return 5;
    service->deleted = true;
    if (service->published) {
      std::unique_lock<std::shared_mutex> route(gListener.routeMu);
      for (auto it = gListener.services.begin(); it != gListener.services.end(); ++it) {
        if (*it == service) {
          gListener.services.erase(it);
          break;
        }
      }
      if (gListener.services.empty()) {
        stop = gListener.daemon;
        stopTls = gListener.tlsDaemon;
        dispatch = gListener.dispatch;
        watchdog = gListener.watchdog;
        gListener.daemon = nullptr;
        gListener.tlsDaemon = nullptr;
        gListener.tlsPort = 0;
        gListener.dispatch = nullptr;
        gListener.watchdog = nullptr;
      }
    }
    service->cv.notify_all();
  }
  // Outside the locks: stopping waits for the requests in progress, which route under them.
  if (stop != nullptr) {
    // Later requests are refused; running callbacks finish before their connections' threads end.
    dispatch->stopping = true;
    MHD_stop_daemon(stop);
    if (stopTls != nullptr) MHD_stop_daemon(stopTls);
    int quiesced[2];
    {
      std::lock_guard<std::mutex> lock(gListener.mu);
      for (int i = 0; i < 2; ++i) {
        quiesced[i] = gListener.quiescedFd[i];
        gListener.quiescedFd[i] = -1;
      }
    }
    for (int fd : quiesced)
      if (fd >= 0) close(fd);
    delete dispatch;
    stopWatchdog(watchdog);
    KSH_TRC(KSH_TRC_DETAIL, "HTTP listener stopped");
  }
  return 0;
}

void KSH_HttpServiceRelease(KSH_HttpService *service) {
  if (service == nullptr) return;
  (void)KSH_HttpServiceDelete(service);
  delete service;
}

int KSH_HttpTlsPort() {
  std::lock_guard<std::mutex> lock(gListener.mu);
  return gListener.tlsPort;
}

std::string KSH_HttpListenerError() {
  std::lock_guard<std::mutex> lock(gListener.mu);
  return gListener.error;
}

const char *KSH_HttpRequestItem(KSH_HttpRequest *request, int item) {
  switch (item) {
    case KSH_HTTP_ITEM_PATH: return request->path.c_str();
    case KSH_HTTP_ITEM_QUERY: return request->hasQuery ? request->query.c_str() : nullptr;
    case KSH_HTTP_ITEM_METHOD: return request->method.c_str();
    case KSH_HTTP_ITEM_CLIENT: return request->client.c_str();
    default: return nullptr;
  }
}

const char *KSH_HttpRequestHeader(KSH_HttpRequest *request, const char *name) {
  if (request->connection == nullptr || name == nullptr) return nullptr;
  return MHD_lookup_connection_value(request->connection, MHD_HEADER_KIND, name);
}

void KSH_HttpRequestBody(KSH_HttpRequest *request, const char **data, size_t *length) {
  *data = request->body ? request->body : "";
  *length = request->bodyLength;
}

int KSH_HttpRespond(KSH_HttpRequest *request, int status, const char *contentType, int count,
                    const KSH_HttpHeader *headers) {
  if (request->outLength != 0 || request->fd >= 0) return 6;
  request->responded = true;
  request->status = (status >= 100 && status <= 599) ? status : 500;
  request->contentType = contentType ? contentType : "";
  request->headers.clear();
  for (int i = 0; i < count; ++i) {
    if (headers[i].name == nullptr || headers[i].value == nullptr) continue;
    // A header value never carries a line break: it would end the header early.
    std::string value = headers[i].value;
    for (char &c : value)
      if (c == '\r' || c == '\n') c = ' ';
    request->headers.emplace_back(headers[i].name, value);
  }
  return 0;
}

int KSH_HttpWrite(KSH_HttpRequest *request, const void *data, size_t n) {
  if (n == 0) return 0;
  if (request->fd >= 0) return 6;
  if (request->outFailed) return 7;
  int rc = growAnswer(request, request->outLength + n);
  if (rc != 0) {
    failAnswer(request, rc);
    return 7;
  }
  memcpy(request->out + request->outLength, data, n);
  request->outLength += n;
  return 0;
}

int KSH_HttpWriteOwned(KSH_HttpRequest *request, char *data, size_t n, size_t capacity) {
  if (data == nullptr || n == 0) {
    KSH_HttpBodyRecycle(data);
    return 0;
  }
  if (request->fd >= 0 || request->outFailed) {
    KSH_HttpBodyRecycle(data);
    return request->outFailed ? 7 : 6;
  }
  size_t k = request->outLength;
  if (k + n > capacity) {
    void *block = data;
    int rc = growAnswerBlock(&block, k + n, answerMemory().maxAnswer.load() + kAnswerSlack);
    if (rc != 0) {
      freeAnswerBlock(data);
      failAnswer(request, rc);
      return 7;
    }
    data = static_cast<char *>(block);
    capacity = k + n;
  }
  if (k > 0) {
    memmove(data + k, data, n);
    memcpy(data, request->out, k);
  }
  freeAnswerBlock(request->out);
  request->out = data;
  request->outLength = k + n;
  request->outCapacity = capacity;
  return 0;
}

void *KSH_HttpBodyAlloc(size_t size) {
  if (size == 0) size = 1;
  void *block = nullptr;
  {
    BodyPool &p = bodyPool();
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.blocks.empty()) {
      block = p.blocks.back();
      p.blocks.pop_back();
      p.bytes -= malloc_usable_size(block);
    }
  }
  if (block != nullptr && !takeAnswerMemory(malloc_usable_size(block))) {
    free(block);  // no room: the block is not kept either, the memory goes back
    return nullptr;
  }
  if (KSH_HttpBodyGrow(&block, size) != 0) {
    freeAnswerBlock(block);
    return nullptr;
  }
  return block;
}

int KSH_HttpBodyGrow(void **block, size_t size) {
  if (size == 0) size = 1;
  return growAnswerBlock(block, size, answerMemory().maxAnswer.load() + 1);
}

size_t KSH_HttpMaxAnswer() { return answerMemory().maxAnswer.load(); }

void KSH_HttpFail(KSH_HttpRequest *request, int status) { failAnswer(request, status == 503 ? 7 : 6); }

void KSH_HttpBodyRecycle(void *block) {
  if (block == nullptr) return;
  size_t n = malloc_usable_size(block);
  if (n <= kBodyBlockMax) {
    BodyPool &p = bodyPool();
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.bytes + n <= kBodyPoolBytes) {
      p.blocks.push_back(block);
      p.bytes += n;
      giveAnswerMemory(n);  // kept blocks are not in use
      return;
    }
  }
  freeAnswerBlock(block);
}

int KSH_HttpSendFile(KSH_HttpRequest *request, int fd, long size) {
  if (request->outLength != 0 || request->fd >= 0 || size < 0) {
    close(fd);
    return 6;
  }
  request->fd = fd;
  request->fdSize = size;
  return 0;
}

namespace {

bool insideDirectory(const char *real, const char *dir) {
  size_t n = strlen(dir);
  if (strncmp(real, dir, n) != 0) return false;
  return real[n] == '/' || (n > 0 && dir[n - 1] == '/');
}

// For kernels without openat2: resolve both paths and compare.
int openBeneathByRealpath(const char *dir, const char *name, int *fd) {
  std::string full = std::string(dir) + "/" + name;
  int f = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f < 0) return 5;
  char realDir[PATH_MAX];
  char realFile[PATH_MAX];
  if (realpath(dir, realDir) == nullptr || realpath(full.c_str(), realFile) == nullptr ||
      !insideDirectory(realFile, realDir)) {
    close(f);
    return 6;
  }
  *fd = f;
  return 0;
}

}  // namespace

int KSH_OpenFileBeneath(const char *dir, const char *name, int *fd) {
  *fd = -1;
  int f = -1;
  int dirFd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 5;
  struct open_how how = {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long r = syscall(SYS_openat2, dirFd, name, &how, sizeof how);
  int err = errno;
  close(dirFd);
  if (r < 0) {
    if (err == ENOSYS || err == EPERM) {
      int rc = openBeneathByRealpath(dir, name, &f);
      if (rc != 0) return rc;
    } else {
      return (err == EXDEV || err == ELOOP) ? 6 : 5;
    }
  } else {
    f = static_cast<int>(r);
  }
  struct stat st = {};
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(f);
    return 5;
  }
  // O_NONBLOCK only kept open() from hanging on a FIFO; reads of a regular file ignore it.
  *fd = f;
  return 0;
}
