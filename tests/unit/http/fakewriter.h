// A response writer over memory, for the tests of the HTTP layer: the request items are set by
// the test and everything sent is collected.
#pragma once

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "server/request/kshhttp.h"

class FakeWriter : public WSQL_HttpServer {
 public:
  std::string method = "GET";
  std::string query;
  // Tells a missing query string, returned as null, from an empty one. Assigning query directly
  // leaves this false, so use setQuery.
  bool hasQuery = false;
  std::string path = "///nex/soap";
  std::string client = "127.0.0.1";
  std::string body;
  std::string out;
  // Stays -1 until writeHeaders runs.
  int status = -1;
  int media = -1;
  long length = -2;
  int headerCalls = 0;
  std::vector<std::pair<int, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> requestHeaders;  // name, value

  void setQuery(const std::string &q) {
    query = q;
    hasQuery = true;
  }

  const char *getRequestMethod() override { return method.c_str(); }
  const char *getQueryString() override { return hasQuery ? query.c_str() : nullptr; }
  const char *getPathInfo() override { return path.c_str(); }
  const char *getPathTranslated() override { return path.c_str(); }
  const char *getRequestClient() override { return client.c_str(); }
  const char *getRequestHeader(const char *name) override {
    // Names match without regard to case and the first match wins. The pointer is valid only while
    // requestHeaders is unchanged.
    for (const auto &h : requestHeaders)
      if (strcasecmp(h.first.c_str(), name) == 0) return h.second.c_str();
    return nullptr;
  }
  int writeHeaders(int st, int mt, long len, unsigned, int count, const WSQL_SendHeader *h) override {
    ++headerCalls;
    status = st;
    media = mt;
    length = len;
    // Headers pile up over repeated calls, while status, media and length keep the last call's
    // values; a null value is stored as empty text.
    for (int i = 0; i < count; ++i) headers.emplace_back(h[i].id, h[i].value ? h[i].value : "");
    return 0;
  }
  int writeClient(const void *data, size_t *len) override {
    // Leaves *len unchanged, which reports every byte as written.
    out.append(static_cast<const char *>(data), *len);
    return 0;
  }
  int writeClientUTF8(const void *data, size_t *len) override { return writeClient(data, len); }
  // Returns the whole body on each call in a malloc buffer that the caller must free. The added
  // zero byte is not counted in the length.
  int readClient(char **buf, size_t *len) override {
    *len = body.size();
    *buf = static_cast<char *>(malloc(body.size() + 1));
    if (*buf == nullptr) return 7;
    memcpy(*buf, body.data(), body.size());
    (*buf)[body.size()] = '\0';
    return 0;
  }
};
