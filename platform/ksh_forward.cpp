// libcurl transport of forwarded SOAP requests.
#include "platform/ksh_forward.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "platform/ksh_curl.h"
#include "platform/ksh_trace.h"

// Posts a SOAP envelope with a fresh libcurl handle for each call and returns the answer as a
// malloc'd string. The answer gathers in a capped Sink on the stack and is copied out only after
// the transfer succeeds. KSH_GetForwarder picks the installed transport or the built-in one; the
// pointer behind it has no lock, so it must be set before requests run.
KSH_TRACE_UNIT("ksh_forward");

namespace {

using ksh_curl::CurlCloser;
using ksh_curl::HeaderCloser;
using ksh_curl::Sink;
using ksh_curl::mapCurl;
using ksh_curl::writeBody;

class CurlForwarder : public KSH_Forwarder {
 public:
  int post(const char *endpoint, const char *body, size_t len, const KSH_ForwardOptions &o, char **response) override {
    *response = nullptr;
    if (endpoint == nullptr || body == nullptr) return KSH_SOAP_BADARG;
    if (strncasecmp(endpoint, "http://", 7) != 0 && strncasecmp(endpoint, "https://", 8) != 0) return KSH_SOAP_BADARG;
    ksh_curl::initOnce();
    std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
    if (!curl) return KSH_SOAP_NOMEM;
    curl_slist *h = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    if (h != nullptr) h = curl_slist_append(h, "SOAPAction: \"\"");
    if (h != nullptr && o.extraHeader != nullptr) h = curl_slist_append(h, o.extraHeader);
    std::unique_ptr<curl_slist, HeaderCloser> headers(h);
    if (!headers) return KSH_SOAP_NOMEM;
    Sink sink;
    sink.cap = o.maxAnswer;
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, endpoint);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so body must stay unchanged until curl_easy_perform
    // returns. The explicit size lets it hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, o.connectTimeout > 0 ? o.connectTimeout : 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, o.timeout > 0 ? o.timeout : 60L);
    // Keeps libcurl from using signals for time-outs, which would be unsafe in a process with many
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    KSH_TRC(KSH_TRC_STEP, "Forwarding %zu bytes to [%s]", len, endpoint);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // An answer past the cap reaches libcurl as a plain write error, which mapCurl would report
      // as KSH_SOAP_TRANSPORT, so the sink's flag is tested first.
      int status = sink.overflow ? KSH_SOAP_TOOLARGE : mapCurl(rc);
      KSH_TRC_ERR("Forwarded request to [%s] failed: %s (%s)", endpoint, curl_easy_strerror(rc),
                  KSH_SoapStatusText(status));
      return status;
    }
    long http = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &http);
    char *text = static_cast<char *>(std::malloc(sink.data.size() + 1));
    if (text == nullptr) return KSH_SOAP_NOMEM;
    std::memcpy(text, sink.data.data(), sink.data.size());
    text[sink.data.size()] = '\0';
    *response = text;
    KSH_TRC(KSH_TRC_STEP, "HTTP status %ld, %zu bytes", http, sink.data.size());
    // A 500 carrying a SOAP fault returns KSH_SOAP_HTTPERROR with the text still in *response, so
    // the caller must free it then too. Redirects are not followed, so a 302 ends here the same
    // way.
    return (http >= 200 && http < 300) ? KSH_SOAP_OK : KSH_SOAP_HTTPERROR;
  }
};

CurlForwarder gCurlForwarder;
KSH_Forwarder *gForwarder = nullptr;

}  // namespace

KSH_Forwarder *KSH_GetForwarder() { return gForwarder != nullptr ? gForwarder : &gCurlForwarder; }

void KSH_SetForwarder(KSH_Forwarder *forwarder) { gForwarder = forwarder; }
