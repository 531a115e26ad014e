// The HTTP request adapter over the platform's HTTP service (platform/ksh_http.h).
#include "server/http/kshdhtp.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/kshrc.h"
#include "platform/ksh_http.h"
#include "platform/ksh_trace.h"

// Carries the server's request interface over to one platform HTTP request: items, headers and the
// body are read from it, and the answer goes out through it. A body can be sent piece by piece
// with writeClient, handed over whole from the collected response buffer by writeClientBuffer, or
// sent from an open file by writeFile. readClient also records the entity fields that dump traces
// later.
KSH_TRACE_UNIT("kshdhtp");

// The request is borrowed: nothing here frees it, so it must outlive this object.
WSQL_KDHServer::WSQL_KDHServer(KSH_HttpRequest *request) : request_(request) {}

WSQL_KDHServer::~WSQL_KDHServer() = default;

// Returns the item as the request holds it, null included. The masked copy is for the trace only
// and is made just when that trace level is on.
const char *WSQL_KDHServer::getHeaderValue(int id) {
  const char *v = KSH_HttpRequestItem(request_, id);
  if (v != nullptr && KSH_TraceOn(&ksh_trace_unit_, KSH_TRC_STEP)) {
    std::string masked = KSH_MaskSecrets(v, strlen(v));
    KSH_TRC(KSH_TRC_STEP, "Header is <%s>", masked.c_str());
  }
  return v;
}

const char *WSQL_KDHServer::getRequestMethod() { return getHeaderValue(KSH_HTTP_ITEM_METHOD); }
const char *WSQL_KDHServer::getQueryString() { return getHeaderValue(KSH_HTTP_ITEM_QUERY); }
const char *WSQL_KDHServer::getPathInfo() { return getHeaderValue(KSH_HTTP_ITEM_PATH); }
// No translation takes place: this is the same item that getPathInfo returns.
const char *WSQL_KDHServer::getPathTranslated() { return getHeaderValue(KSH_HTTP_ITEM_PATH); }
const char *WSQL_KDHServer::getRequestClient() { return getHeaderValue(KSH_HTTP_ITEM_CLIENT); }
const char *WSQL_KDHServer::getRequestHeader(const char *name) { return KSH_HttpRequestHeader(request_, name); }

int WSQL_KDHServer::writeHeaders(int status, int mediaType, long length, unsigned flags, int count,
                                 const WSQL_SendHeader *headers) {
  KSH_HttpHeader mapped[8];
  int n = 0;
  // At most eight headers are passed on. One that has no text form takes no slot, because n grows
  // only when a header is mapped.
  for (int i = 0; i < count && n < 8; ++i) {
    const char *name = nullptr;
    const char *value = nullptr;
    if (WSQL_SendHeaderText(headers[i], &name, &value)) mapped[n++] = KSH_HttpHeader{name, value};
    else KSH_TRC(KSH_TRC_DETAIL, "Header number %d is not sent", headers[i].id);
  }
  int rc = KSH_HttpRespond(request_, WSQL_HttpStatusCode(status), WSQL_MediaTypeText(mediaType), n, mapped);
  if (rc != 0) KSH_TRC_ERR("Unable to send the response headers, rc=%d", rc);
  return rc;
}

// *length is the wanted count on entry and the sent count on return. It is all or nothing: 0 after
// a failure, never a partial count.
int WSQL_KDHServer::writeClient(const void *data, size_t *length) {
  size_t want = *length;
  int rc = KSH_HttpWrite(request_, data, want);
  *length = rc == 0 ? want : 0;
  KSH_TRC(KSH_TRC_STEP, "Wrote %u of %u to client, status = %u", static_cast<unsigned>(*length),
          static_cast<unsigned>(want), static_cast<unsigned>(rc));
  return rc;
}

int WSQL_KDHServer::writeClientUTF8(const void *data, size_t *length) { return writeClient(data, length); }

// On success with a body, the caller gets a malloc'd copy and has to free it. A terminating NUL
// follows the text but is not counted: a body of 5 bytes takes 6 and reports 5. An empty body is a
// success with a null buffer, so callers must check for that.
int WSQL_KDHServer::readClient(char **buffer, size_t *length) {
  *buffer = nullptr;
  *length = 0;
  const char *data = nullptr;
  size_t n = 0;
  KSH_HttpRequestBody(request_, &data, &n);
  // Set before the early returns, so that dump shows the entity for an empty body or a failed
  // allocation as well. The type is XML whatever the client declared.
  entityOpen_ = true;
  entityType_ = WSQL_MEDIA_XML;
  entityLength_ = static_cast<uint32_t>(n);
  if (n == 0) return 0;
  char *copy = static_cast<char *>(malloc(n + 1));
  if (copy == nullptr) return KSH_NOMEM;
  memcpy(copy, data, n);
  copy[n] = '\0';
  *buffer = copy;
  *length = n;
  return 0;
}

int WSQL_KDHServer::writeClientBuffer() {
  WSQL_ResponseBuffer *b = getBuffer();
  if (b == nullptr || b->failure() != 0) {
    // The body could not be collected whole: the client gets an error page, never a cut answer.
    bool tooLarge = b != nullptr && b->failure() == KSH_FAILED;
    KSH_TRC(KSH_TRC_DETAIL, "The answer is dropped: %s", tooLarge ? "too large" : "no memory for it");
    KSH_HttpFail(request_, tooLarge ? 500 : 503);
    if (b != nullptr) b->clear();
    return KSH_FAILED;
  }
  if (b->getLength() == 0) {
    b->clear();
    return 0;
  }
  // Read before release, which gives the storage away.
  size_t capacity = b->getMaxLength() + 1;
  size_t length = 0;
  char *data = b->release(&length);
  // The storage is passed on together with its capacity, so it is not freed here, whatever the
  // result.
  int rc = KSH_HttpWriteOwned(request_, data, length, capacity);
  KSH_TRC(KSH_TRC_STEP, "Wrote %zu of %zu to client, status = %d", rc == 0 ? length : 0, length, rc);
  return rc;
}

// traceName serves the trace only and may be null.
int WSQL_KDHServer::writeFile(int fd, long size, const char *traceName) {
  int rc = KSH_HttpSendFile(request_, fd, size);
  KSH_TRC(KSH_TRC_STEP, "finished file: %s Sent %ld bytes", traceName ? traceName : "", rc == 0 ? size : 0L);
  return rc;
}

void WSQL_KDHServer::dump() {
  WSQL_HttpServer::dump();
  if (!KSH_TraceOn(&ksh_trace_unit_, KSH_TRC_DUMP)) return;
  // Turns null into an empty string, because a null pointer must not reach a %s format.
  auto masked = [](const char *v) { return v ? KSH_MaskSecrets(v, strlen(v)) : std::string(); };
  // The items are read directly rather than through the getters, which would add a header trace
  // line for each.
  const char *path = KSH_HttpRequestItem(request_, KSH_HTTP_ITEM_PATH);
  // This version and the request code below are fixed values, not taken from the request.
  KSH_TRC(KSH_TRC_DUMP, "Request version = %0x", 0x11u);
  KSH_TRC(KSH_TRC_DUMP, "Request code = %x", 0u);
  KSH_TRC(KSH_TRC_DUMP, "Request Method = %s", masked(KSH_HttpRequestItem(request_, KSH_HTTP_ITEM_METHOD)).c_str());
  KSH_TRC(KSH_TRC_DUMP, "Query String = %s", masked(KSH_HttpRequestItem(request_, KSH_HTTP_ITEM_QUERY)).c_str());
  KSH_TRC(KSH_TRC_DUMP, "Path Info = %s", masked(path).c_str());
  KSH_TRC(KSH_TRC_DUMP, "Path Translated = %s", masked(path).c_str());
  KSH_TRC(KSH_TRC_DUMP, "Entity Type = %u", entityType_);
  KSH_TRC(KSH_TRC_DUMP, "Request Client = %s", masked(KSH_HttpRequestItem(request_, KSH_HTTP_ITEM_CLIENT)).c_str());
  std::string p = masked(path);
  KSH_TRC(KSH_TRC_DUMP, "Path = %.*s", static_cast<int>(p.size()), p.c_str());
}
