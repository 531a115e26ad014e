// The SOAP client of the command-line face: posts one XML body to an endpoint over HTTP and hands
// back the answer. The transport is libcurl, with a connection time-out and an overall time-out
// (settings KUI_SOAP_CONNECT_TIMEOUT and KUI_SOAP_TIMEOUT, in seconds, defaults 10 and 60) and a
// cap on the answer's size (KUI_SOAP_MAX_RESPONSE bytes, default 64 MiB); only http and https
// endpoints are accepted. An https endpoint speaks TLS 1.2 or later and its certificate is
// verified (against KUI_SOAP_CAFILE, a PEM file, when set, else the system's authorities),
// unless KUI_SOAP_INSECURE is "1".
//
// Tests replace the transport with KSH_SetSoapClient. One thread at a time.
#pragma once

#include <cstddef>

enum : int {
  KSH_SOAP_OK = 0,
  KSH_SOAP_BADARG = 6,       // no endpoint, a malformed one, or a scheme other than http(s)
  KSH_SOAP_NOMEM = 7,        // no memory for the answer
  KSH_SOAP_NOCONNECT = 20,   // the server could not be reached (refused, unknown host)
  KSH_SOAP_TIMEOUT = 21,     // the server did not answer within the time-out
  KSH_SOAP_HTTPERROR = 22,   // the server answered with an HTTP error status; the body is handed back
  KSH_SOAP_TRANSPORT = 23,   // any other transport failure
  KSH_SOAP_TOOLARGE = 24,    // the answer exceeded the size cap
  KSH_SOAP_TLS = 25,         // no TLS session: the handshake failed or the certificate was not verified
};

// A short text for a status above, never null.
const char *KSH_SoapStatusText(int status);

class KSH_SoapClient {
 public:
  virtual ~KSH_SoapClient() = default;
  // Posts len bytes of body to endpoint. *response receives a new NUL-terminated text (release
  // with free) whenever the server answered, also with KSH_SOAP_HTTPERROR; otherwise null.
  // slot is the caller's connection slot; this transport leaves it unchanged.
  [[nodiscard]] virtual int post(const char *endpoint, const char *body, size_t len, void **slot,
                                 char **response) = 0;
};

// The client in use: the libcurl transport unless a test installed another.
KSH_SoapClient *KSH_GetSoapClient();
// Installs client (borrowed; null restores the libcurl transport).
void KSH_SetSoapClient(KSH_SoapClient *client);
