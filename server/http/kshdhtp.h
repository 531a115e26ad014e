// The HTTP request adapter: wraps one request of the HTTP service in the response-writer
// interface, so that dispatch, parsing, execution and file serving see only WSQL_HttpServer.
// Statuses, media types and extra headers of the writer are mapped onto real HTTP here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/request/kshhttp.h"

struct KSH_HttpRequest;

class WSQL_KDHServer : public WSQL_HttpServer {
 public:
  // Borrows the request record for the adapter's lifetime.
  explicit WSQL_KDHServer(KSH_HttpRequest *request);
  ~WSQL_KDHServer() override;

  const char *getRequestMethod() override;
  const char *getQueryString() override;
  const char *getPathInfo() override;
  const char *getPathTranslated() override;
  const char *getRequestClient() override;
  // A request header of the HTTP service; never traced (it may carry credentials).
  const char *getRequestHeader(const char *name) override;
  // Maps status, media type and headers onto HTTP and opens the body. 0, or 6 when the answer
  // is under way already.
  int writeHeaders(int status, int mediaType, long length, unsigned flags, int count,
                   const WSQL_SendHeader *headers) override;
  // 0, or 7 when memory is short; *length is the count written.
  int writeClient(const void *data, size_t *length) override;
  // 0 or 7; the buffer is the caller's to free.
  int readClient(char **buffer, size_t *length) override;
  int writeClientUTF8(const void *data, size_t *length) override;
  // Traces the request record (class 0x04), a password item of the query string masked.
  void dump() override;
  // Hands the open file to the HTTP service, which sends it without copying.
  int writeFile(int fd, long size, const char *traceName) override;
  // Hands the response buffer's storage to the HTTP service instead of copying it (a large
  // answer is never held twice), and leaves the buffer empty. A buffer that could not hold the
  // whole answer makes the answer an error page instead (KSH_HttpFail: 500 past the largest
  // answer, 503 without memory) and gives KSH_FAILED.
  int writeClientBuffer() override;

  // A request line item by the HTTP service's header number; null when absent.
  const char *getHeaderValue(int id);

 private:
  KSH_HttpRequest *request_;
  uint32_t entityType_ = 0;
  uint32_t entityLength_ = 0;
  bool entityOpen_ = false;
};
