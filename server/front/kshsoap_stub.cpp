// Placeholder until the SOAP front end lands (weak, so the real definition replaces it): every
// posted document is answered with a clear SOAP fault.
#include "server/front/kshsoap.h"

#include "server/http/kshhttp.h"

__attribute__((weak)) int WSQL_StartSoapRequest(WSQL_HttpServer *server, WSQL_Hub *, char *, size_t *,
                                                WSQL_Request_t *, const char **) {
  server->setRequestError(false, "SOAP requests are not available yet.", nullptr, 6);
  return 6;
}
