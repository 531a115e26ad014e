// The server's own HTTP client: forwards a SOAP envelope to another SOAP endpoint and hands back
// the answer (redirect requests). libcurl, http and https only, no redirects followed, a
// connection time-out and an overall time-out, a cap on the answer's size, and one extra request
// header (the hop count of forwarded requests).
//
// Tests and the fuzz targets replace the transport with KSH_SetForwarder. Any thread.
#pragma once

#include <cstddef>

#include "platform/ksh_soapclient.h"  // the KSH_SOAP_* statuses

struct KSH_ForwardOptions {
  long connectTimeout;     // seconds
  long timeout;            // seconds, the whole exchange
  size_t maxAnswer;        // bytes; a longer answer fails with KSH_SOAP_TOOLARGE
  const char *extraHeader;  // "Name: value", or null
};

class KSH_Forwarder {
 public:
  virtual ~KSH_Forwarder() = default;
  // Posts len bytes of body to endpoint. Returns a KSH_SOAP_* status. *response receives a new
  // NUL-terminated text (free) whenever the server answered, also with KSH_SOAP_HTTPERROR;
  // otherwise null.
  [[nodiscard]] virtual int post(const char *endpoint, const char *body, size_t len, const KSH_ForwardOptions &options,
                                 char **response) = 0;
};

// The transport in use: libcurl unless another was installed.
KSH_Forwarder *KSH_GetForwarder();
// Installs forwarder (borrowed; null restores libcurl). Not while requests run.
void KSH_SetForwarder(KSH_Forwarder *forwarder);
