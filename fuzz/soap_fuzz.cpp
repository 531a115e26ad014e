// SOAP request parsing and the method set-up over arbitrary bodies: no overrun, no crash, every
// array of the request record within its capacity, every counted entry set, and a refused body
// always explained by a recorded error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/kshxml.h"
#include "server/front/kshdflt.h"
#include "server/front/kshgetm.h"
#include "server/request/kshrec.h"
#include "server/front/kshsoap.h"
#include "server/hub/kshhub.h"
#include "tests/unit/front/soapcatalog.h"
#include "tests/unit/http/fakewriter.h"

namespace {

// The counts are checked before the loops because they bound the indexing. abort() makes the
// fuzzer report the input as a crash.
void checkRecord(const WSQL_Request_t &r) {
  if (r.parmaCount < 0 || r.parmaCount > WSQL_REC_MAXPARMA) abort();
  if (r.filterCount < 0 || r.filterCount > WSQL_REC_MAXFILTERS) abort();
  if (r.dataCount < 0 || r.dataCount > WSQL_REC_MAXDATA) abort();
  if (r.columnCount > static_cast<uint32_t>(WSQL_REC_MAXCOLUMNS)) abort();
  if (r.valueCount < 0 || r.valueCount > WSQL_REC_MAXVALUES) abort();
  for (int i = 0; i < r.parmaCount; ++i)
    if (!r.parma[i].name || !r.parma[i].value) abort();
  // Unlike a parma entry, a null filter value is accepted. strlen walks the text to its
  // terminator, so under a memory sanitizer an unterminated value shows up as an overrun.
  for (int i = 0; i < r.filterCount; ++i) (void)strlen(r.filters[i].value ? r.filters[i].value : "");
  for (uint32_t i = 0; i < r.columnCount; ++i)
    if (!r.columns[i]) abort();
  for (int i = 0; i < r.valueCount; ++i) (void)strlen(r.values[i] ? r.values[i] : "");
  if (r.subSql) (void)strlen(r.subSql);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Built on the first input only and reused by later ones, never freed.
  static WSQL_Hub *hub = [] {
    SoapTestCatalog();
    auto *h = new WSQL_Hub("HUB_DEMO", "soap", "HUB_DEMO", nullptr);
    h->setServerPathText("QV/DS:{SERVER=SRVR01 USER=KSH}", "HUB_DEMO");
    return h;
  }();
  // The parser takes a writable pointer while the fuzzer's input is const, hence the copy. With
  // size 0, &body[0] still points at the string's terminator.
  std::string body(reinterpret_cast<const char *>(data), size);
  FakeWriter w;
  KSH_XML doc;
  WSQL_Request_t rec;
  WSQL_ClearRequestRecord(&rec);
  const char *action = nullptr;
  int rc = WSQL_ParseSoapRequest(&w, hub, &body[0], body.size(), &rec, &action, &doc);
  // Runs before rc is looked at, so a refused body must leave a consistent record too.
  checkRecord(rec);
  if (rc != 0) {
    if (!w.isRequestErrorSet()) abort();
    return 0;
  }
  uint32_t m = rec.methods & QV_MASK_GIVEN;
  static char setup[4096];
  // Combinations matching neither branch end the run without set-up: two status bits give a
  // popcount of 2, and m == 0 has no status bit.
  if (m == QV_M_GET || m == (QV_M_GET | QV_M_ACTION)) {
    rc = WSQL_SetupGetMethod(&w, &rec);
  } else if (m == QV_M_WTO || m == QV_M_THRESHOLDS || m == QV_M_ACTIVATE || m == QV_M_DEACTIVATE ||
             ((m & QV_MASK_STATUS) && (m & ~QV_MASK_STATUS) == 0 && __builtin_popcount(m) == 1)) {
    rc = WSQL_SetupMethodDefaults(&w, hub, &rec, setup, sizeof setup, m);
  } else {
    return 0;
  }
  checkRecord(rec);
  if (rc != 0 && !w.isRequestErrorSet()) abort();
  return 0;
}
