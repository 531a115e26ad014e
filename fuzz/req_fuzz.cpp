// Query strings into requests: the input is a query string; it is decoded, read into the request
// record by the query-string front end and turned into a statement (no hub is reached). Every
// input must end in a statement of at most 8095 characters or a refusal recorded for the client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/kshrc.h"
#include "server/catalog/kshcat.h"
#include "server/exec/kshreq.h"
#include "server/front/kshprs.h"
#include "server/request/kshrec.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"

namespace {

class QueryWriter : public WSQL_HttpServer {
 public:
  std::string query;
  const char *getRequestMethod() override { return "GET"; }
  const char *getQueryString() override { return query.c_str(); }
  const char *getPathInfo() override { return "///nex/soap"; }
  const char *getPathTranslated() override { return "///nex/soap"; }
  const char *getRequestClient() override { return "127.0.0.1"; }
  int writeHeaders(int, int, long, unsigned, int, const WSQL_SendHeader *) override { return 0; }
  int writeClient(const void *, size_t *) override { return 0; }
  int writeClientUTF8(const void *, size_t *) override { return 0; }
  int readClient(char **b, size_t *n) override {
    *b = nullptr;
    *n = 0;
    return 0;
  }
};

WSQL_Hub *theHub() {
  static WSQL_Hub *hub = [] {
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.rfind('/')) + "/../data/attrlib";
    setenv("QV_ATTRLIB", dir.c_str(), 0);
    (void)WSQL_GetCatalog();
    auto *h = new WSQL_Hub("HUB_FUZZ", "soap", "HUB_FUZZ", nullptr);
    h->setServerPathText("QV/DS:{SERVER=SRVR01 USER=KSH}", "HUB_FUZZ");
    return h;
  }();
  return hub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  WSQL_Hub *hub = theHub();
  QueryWriter w;
  w.query.assign(reinterpret_cast<const char *>(data), size);
  w.query = w.query.c_str();  // a query string ends at its first NUL
  w.parseQueryString();
  WSQL_Request_t rec;
  WSQL_ClearRequestRecord(&rec);
  if (WSQL_FillQueryRecord(&w, &rec) != 0) return 0;
  WSQL_Request req(hub, &w);
  int rc = req.InitReq(&rec, w.getQueryValue("action"));
  if (strlen(req.getSQLText()) > static_cast<size_t>(WSQL_SQL_MAX)) abort();
  if (rc == 0 && req.getStatement() == nullptr) abort();
  if (rc != 0 && rc != KSH_NOTFOUND && !w.isRequestErrorSet()) abort();
  req.Done(0);
  return 0;
}
