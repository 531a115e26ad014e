// Pieces shared by the libcurl clients of the platform layer (the command line's SOAP client and
// the server's forwarder of redirected requests): a capped answer sink, scoped holders, the
// once-only library set-up and the mapping of libcurl results to KSH_SOAP_* statuses.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "platform/ksh_soapclient.h"

namespace ksh_curl {

// The answer body, refused past cap bytes (overflow is then set).
struct Sink {
  std::string data;
  size_t cap = 0;
  bool overflow = false;
};

// CURLOPT_WRITEFUNCTION for a Sink: returning short makes libcurl stop with a write error.
inline size_t writeBody(char *ptr, size_t size, size_t nmemb, void *user) {
  Sink *s = static_cast<Sink *>(user);
  size_t n = size * nmemb;
  if (s->data.size() + n > s->cap) {
    s->overflow = true;
    return 0;
  }
  s->data.append(ptr, n);
  return n;
}

struct CurlCloser {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct HeaderCloser {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// libcurl's global set-up is not thread-safe: done once, before the first handle.
inline void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A failed transfer's libcurl result as a KSH_SOAP_* status.
inline int mapCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return KSH_SOAP_NOCONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return KSH_SOAP_TIMEOUT;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return KSH_SOAP_BADARG;
    case CURLE_OUT_OF_MEMORY:
      return KSH_SOAP_NOMEM;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return KSH_SOAP_TLS;
    default:
      return KSH_SOAP_TRANSPORT;
  }
}

}  // namespace ksh_curl
