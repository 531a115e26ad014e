// The HTTP service: one listener (libmicrohttpd underneath) that serves every hub's web service.
// A service is created with a request callback and a context, published under a service point
// name and title, and served until it is deleted; requests are routed to a published service by
// the path ("///nex/SERVICE/...", "/SERVICE/..."; anything else to "soap", else the first). The
// listener starts with the first publication and stops when the last service is deleted.
//
// Per request the callback gets a KSH_HttpRequest: the request line items, the whole body (read
// before the callback runs, bounded by KSH_MAX_BODY), and the operations to answer it. Every
// connection has its own thread, and callbacks run on it: a callback may block (on a slow hub)
// and holds up only its own connection. At most KSH_HTTP_THREADS callbacks of one service run at
// once (more wait for one of them to end), except for the requests a service marks as quick
// (KSH_HttpServiceSetInline), which never wait.
//
// Before a request reaches a service its head is checked: a NUL byte in the request line, two
// Content-Length headers that disagree (or one that is not a number), or Content-Length beside
// Transfer-Encoding get 400; a method other than GET, HEAD and POST gets 405 (with Allow); a
// transfer coding other than chunked gets 501; each of these closes the connection. A request
// head must arrive whole within KSH_HTTP_HEADER_TIMEOUT of the connection's start or of the
// previous answer (else 408 and close), and a body must average KSH_HTTP_MIN_RATE once it has
// taken 10 seconds (else the connection is closed).
//
// Answers are collected in memory and bounded: one answer body by KSH_MAX_ANSWER (the writer
// stops there, and the answer becomes a fault or an error page), all answers in memory by
// KSH_MAX_ANSWERS_MEMORY. A request that may block starts only when a reserve for its answer
// fits under that bound; it waits up to KSH_ANSWERS_WAIT for room, else gets 503.
//
// Settings: KSH_HTTP_BIND (127.0.0.1), KSH_HTTP_PORT (8089; 0 picks a free port),
// KSH_HTTP_THREADS (32, per service), KSH_MAX_BODY (16 MiB), KSH_HTTP_TIMEOUT (seconds a connection may stay
// idle, 30), KSH_HTTP_MAX_CONNECTIONS (1024), KSH_HTTP_PER_IP (connections per client address,
// 64), KSH_HTTP_HEADER_LIMIT (bytes of memory per connection for the request head, 32768),
// KSH_HTTP_HEADER_TIMEOUT (seconds, 10), KSH_HTTP_MIN_RATE (bytes per second, 1024; 0: none),
// KSH_MAX_ANSWER (256 MiB), KSH_MAX_ANSWERS_MEMORY (1 GiB), KSH_ANSWERS_WAIT (seconds, 10);
// KSH_HTTPS_CERT and KSH_HTTPS_KEY (PEM files: the listener speaks TLS 1.2 or 1.3 only; a file
// that cannot be read, or a certificate and key that do not make a TLS listener, keep it from
// starting), KSH_HTTPS_PORT (with both: a TLS listener on this port beside the plain one).
// The settings are read when the listener starts.
#pragma once

#include <cstddef>
#include <string>

struct KSH_HttpRequest;
struct KSH_HttpService;

// The request callback: its result is traced by the service, the answer is what the callback
// sent (a request left unanswered gets a 500).
typedef int (*KSH_HttpHandler)(KSH_HttpRequest *request, void *context);

// Whether a request may be answered on the connection thread itself (quick, never blocking work
// such as a static file) without taking one of the service's places for blocking callbacks.
typedef bool (*KSH_HttpInlineTest)(KSH_HttpRequest *request);

// Request line items, by the HTTP service's header number.
enum KSH_HttpItem : int {
  KSH_HTTP_ITEM_PATH = 46,    // the path as received (not decoded)
  KSH_HTTP_ITEM_QUERY = 48,   // the text after "?", as received; null without "?"
  KSH_HTTP_ITEM_METHOD = 50,  // GET, POST, ...
  KSH_HTTP_ITEM_CLIENT = 52,  // the client's address
};

struct KSH_HttpHeader {
  const char *name;
  const char *value;
};

// ---- services ----

// Creates a service named name (its service name, compared without case). 0 with *service set,
// or 7 when memory is short. The caller owns the service: after KSH_HttpServiceListen returned,
// it releases it with KSH_HttpServiceRelease.
[[nodiscard]] int KSH_HttpServiceNew(const char *name, KSH_HttpHandler handler, void *context,
                                     KSH_HttpService **service);

// Requests for which test answers true never wait for a place (default: none). Call
// before publishing.
void KSH_HttpServiceSetInline(KSH_HttpService *service, KSH_HttpInlineTest test);

// Publishes the service under its service point name and title (title may be null) and starts
// the listener when it is the first. 0; *first is true when this publication started the
// listener (*address and *port then hold the listening address and the real port). 6 when the
// listener cannot start (error() says why, e.g. the port is in use), 5 when the service was
// deleted already.
[[nodiscard]] int KSH_HttpServicePublish(KSH_HttpService *service, const char *title, const char *servicePoint,
                                         bool *first, std::string *address, int *port);

// Blocks until the service is deleted. 0.
int KSH_HttpServiceListen(KSH_HttpService *service);

// Unpublishes the service and ends its listen call; the listener stops with the last service,
// after the requests in progress are answered. 0, or 5 when it was deleted already.
int KSH_HttpServiceDelete(KSH_HttpService *service);

// The start of a stop: the listener accepts no more connections (new clients are refused),
// answers ask their connections to close, and the requests in flight go on. Safe to call when
// nothing listens.
void KSH_HttpStopAccepting();
// Waits until no request is in flight (its head read, its answer not yet handed to the client's
// connection whole, or its connection not yet ended), at most millis milliseconds. Returns how
// many are still in flight.
int KSH_HttpDrain(long millis);

// Frees a service that is no longer listened on (deleting it first when needed).
void KSH_HttpServiceRelease(KSH_HttpService *service);

// The port of the TLS listener beside the plain one (KSH_HTTPS_PORT), 0 when there is none.
int KSH_HttpTlsPort();

// Why the listener last failed to start; empty when it did not.
std::string KSH_HttpListenerError();

// ---- per request ----

// A request line item (KSH_HttpItem); null when absent. Valid while the request is served.
const char *KSH_HttpRequestItem(KSH_HttpRequest *request, int item);

// The value of a request header (any letter case), or null.
const char *KSH_HttpRequestHeader(KSH_HttpRequest *request, const char *name);

// The whole request body (not NUL-terminated; empty for none). Valid while the request is served.
void KSH_HttpRequestBody(KSH_HttpRequest *request, const char **data, size_t *length);

// Sets the status (a real HTTP status code), the content type and extra headers of the answer
// (copied). A second call replaces the first as long as no body was written. 0, or 6 when the
// answer is already under way.
[[nodiscard]] int KSH_HttpRespond(KSH_HttpRequest *request, int status, const char *contentType, int count,
                                  const KSH_HttpHeader *headers);

// Adds n bytes to the answer's body. 0, or 7 when the answer cannot grow (it then becomes an
// error page: 500 past the largest answer, 503 when there is no room under the bound).
[[nodiscard]] int KSH_HttpWrite(KSH_HttpRequest *request, const void *data, size_t n);

// Adds n bytes to the answer's body by taking data itself (a block from KSH_HttpBodyAlloc, capacity bytes
// large) instead of copying it: the body already written is moved in front of it. The service
// gives data back in every case. 0, 6 when a file is being sent, or 7 when the answer cannot
// grow (it then becomes an error page, as for KSH_HttpWrite).
[[nodiscard]] int KSH_HttpWriteOwned(KSH_HttpRequest *request, char *data, size_t n, size_t capacity);

// Storage for an answer body: a block of at least size bytes (size 0 counts as 1), from the C
// allocator, counted against the memory for answers (KSH_MAX_ANSWERS_MEMORY) until it is given
// back: grow it with KSH_HttpBodyGrow, give it back with KSH_HttpBodyRecycle or hand it to
// KSH_HttpWriteOwned (a realloc or free of it directly leaves the memory counted). Blocks of answers already sent are
// handed out again before new ones are made: a block that once grew to the size of an answer
// then grows in place for the next one, and the allocator is not asked to give back and take
// again the same memory on every request. Null when memory is short, when size passes the
// largest answer, or when there is no room for it under the bound (allocation never waits).
void *KSH_HttpBodyAlloc(size_t size);
// Grows a block from KSH_HttpBodyAlloc (or makes one, for *block null) to at least size bytes,
// keeping its contents as realloc does. 0 with *block set; 6 when size passes the largest answer
// plus one byte (KSH_HttpMaxAnswer); 7 when memory is short or there is no room under the bound
// for answers. On failure *block is unchanged.
[[nodiscard]] int KSH_HttpBodyGrow(void **block, size_t size);
// Gives back a block from KSH_HttpBodyAlloc: keeps it for KSH_HttpBodyAlloc, or frees it when the
// blocks kept already hold enough memory or the block is large. Null is ignored.
void KSH_HttpBodyRecycle(void *block);
// The largest answer body this server collects (KSH_MAX_ANSWER).
size_t KSH_HttpMaxAnswer();
// Drops what was written of the answer and answers with a short error page instead: status 503
// (no memory for answers now) or 500 (any other: the answer could not be collected whole).
void KSH_HttpFail(KSH_HttpRequest *request, int status);

// Sends size bytes of the open file fd (from offset 0) as the body, without copying them
// through memory; the service closes fd in every case. 0, or 6 when body bytes were written already.
[[nodiscard]] int KSH_HttpSendFile(KSH_HttpRequest *request, int fd, long size);

// ---- operations: labels, endpoints and the record of each exchange ----

// Labels the request for the counters (ksh_metrics.h) and the observer: kind is a KSH_MetricKind,
// fault a KSH_MetricFault the answer carries. A request never labelled counts as "other".
void KSH_HttpRequestLabel(KSH_HttpRequest *request, int kind, int fault);

// An endpoint outside every service: GET and HEAD requests whose path is exactly path (such as
// "/health") run handler with context on the connection threads, also while no service is
// published. Call before the listener starts; at most 4 paths (more are ignored); a path given
// again gets the new handler. path must stay valid.
void KSH_HttpSetEndpoint(const char *path, KSH_HttpHandler handler, void *context);

// What the service knows of a request once its answer has gone (or its connection ended). The
// texts are valid during the observer's call only; absent ones are "".
struct KSH_HttpExchange {
  const char *client;
  const char *method;
  const char *target;   // path and query as received
  const char *version;  // "HTTP/1.1"
  const char *referer;
  const char *userAgent;
  int status;           // the status sent
  unsigned long long bytes;  // body bytes sent (0 when the answer did not go out whole)
  long long micros;     // from the end of the request head to the end of the answer
  int kind;             // the label (KSH_MetricKind)
  bool complete;        // false when the connection ended before the answer was sent whole
};
typedef void (*KSH_HttpObserver)(const KSH_HttpExchange *exchange);
// Calls observer for every request that got an answer, on the connection's thread, after its
// counters; null for none. The observer must not block for long.
void KSH_HttpSetObserver(KSH_HttpObserver observer);

// ---- files ----

// Opens name (relative) for reading inside the directory dir, refusing any path that leads out
// of it, through ".." or a link. 0 with *fd set (a regular file; the caller closes it), 5 when
// there is no such regular file, 6 when the path leads out of the directory.
[[nodiscard]] int KSH_OpenFileBeneath(const char *dir, const char *name, int *fd);
