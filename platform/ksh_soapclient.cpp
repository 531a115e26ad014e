// libcurl transport of the command-line SOAP client.
#include "platform/ksh_soapclient.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "platform/ksh_curl.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_trace.h"

KSH_TRACE_UNIT("ksh_soapclient");

namespace {

struct StatusText {
  int status;
  const char *text;
};

const StatusText kStatusTexts[] = {
    {KSH_SOAP_OK, "success"},
    {KSH_SOAP_BADARG, "invalid endpoint"},
    {KSH_SOAP_NOMEM, "no memory"},
    {KSH_SOAP_NOCONNECT, "server cannot be reached"},
    {KSH_SOAP_TIMEOUT, "server did not answer in time"},
    {KSH_SOAP_HTTPERROR, "server answered with an HTTP error"},
    {KSH_SOAP_TRANSPORT, "transport error"},
    {KSH_SOAP_TOOLARGE, "answer too large"},
    {KSH_SOAP_TLS, "TLS handshake or certificate check failed"},
};

using ksh_curl::CurlCloser;
using ksh_curl::HeaderCloser;
using ksh_curl::Sink;
using ksh_curl::mapCurl;
using ksh_curl::writeBody;

class CurlSoapClient : public KSH_SoapClient {
 public:
  int post(const char *endpoint, const char *body, size_t len, void **slot, char **response) override {
    *response = nullptr;
    if (endpoint == nullptr || body == nullptr) return KSH_SOAP_BADARG;
    if (std::strncmp(endpoint, "http://", 7) != 0 && std::strncmp(endpoint, "https://", 8) != 0) {
      KSH_TRC_ERR("Endpoint [%s] is not an http or https address", endpoint);
      return KSH_SOAP_BADARG;
    }
    ksh_curl::initOnce();
    std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
    if (!curl) return KSH_SOAP_NOMEM;
    curl_slist *h = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    if (h != nullptr) h = curl_slist_append(h, "SOAPAction: \"\"");
    std::unique_ptr<curl_slist, HeaderCloser> headers(h);
    Sink sink;
    sink.cap = static_cast<size_t>(KSH_SettingLong("KUI_SOAP_MAX_RESPONSE"));
    long connectTimeout = KSH_SettingLong("KUI_SOAP_CONNECT_TIMEOUT");
    long timeout = KSH_SettingLong("KUI_SOAP_TIMEOUT");
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, endpoint);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connectTimeout > 0 ? connectTimeout : 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout > 0 ? timeout : 60L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    std::string caFile = KSH_SettingString("KUI_SOAP_CAFILE");
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    if (KSH_SettingString("KUI_SOAP_INSECURE") == "1") {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    KSH_TRC(KSH_TRC_STEP, "Posting %zu bytes to [%s]", len, endpoint);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      int status = sink.overflow ? KSH_SOAP_TOOLARGE : mapCurl(rc);
      KSH_TRC_ERR("SOAP request to [%s] failed: %s (%s)", endpoint, curl_easy_strerror(rc),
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
    if (http < 200 || http >= 300) return KSH_SOAP_HTTPERROR;
    return KSH_SOAP_OK;
  }
};

CurlSoapClient gCurlClient;
KSH_SoapClient *gClient = nullptr;

}  // namespace

const char *KSH_SoapStatusText(int status) {
  for (const StatusText &e : kStatusTexts)
    if (e.status == status) return e.text;
  return "unknown status";
}

KSH_SoapClient *KSH_GetSoapClient() { return gClient != nullptr ? gClient : &gCurlClient; }

void KSH_SetSoapClient(KSH_SoapClient *client) { gClient = client; }
