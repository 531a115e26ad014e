// In-process cost of the SOAP front end: parsing a QV_Get body into the request record and the
// QV_Get set-up (catalog checks), per request, for a small, a typical and a wide request. The
// HTTP figures come from run.sh; this isolates the part of each request that this unit owns.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/kshxml.h"
#include "server/front/kshgetm.h"
#include "server/request/kshrec.h"
#include "server/front/kshsoap.h"
#include "server/request/kshhttp.h"
#include "tests/unit/front/soapcatalog.h"
#include "tests/unit/http/fakewriter.h"

namespace {

std::string body(int columns, int filters) {
  std::string inner = "<QV_Get><userid>bench</userid><object>Disk</object><targets>*ALL</targets>";
  const char *attrs[] = {"System_Name", "Mount_Point", "Total_MB", "Free_MB", "Status", "Timestamp"};
  for (int i = 0; i < columns; ++i) inner += std::string("<attribute>") + attrs[i % 6] + "</attribute>";
  for (int i = 0; i < filters; ++i) inner += "<afilter>Free_MB;GT;" + std::to_string(i) + "</afilter>";
  inner += "</QV_Get>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>" +
         inner + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

void run(const char *label, const std::string &text, int iterations) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    std::string copy = text;
    FakeWriter w;
    KSH_XML doc;
    WSQL_Request_t rec;
    WSQL_ClearRequestRecord(&rec);
    const char *action = nullptr;
    if (WSQL_ParseSoapRequest(&w, nullptr, &copy[0], copy.size(), &rec, &action, &doc) != 0 ||
        WSQL_SetupGetMethod(&w, &rec) != 0) {
      std::fprintf(stderr, "soap bench: %s was refused: %s\n", label, w.getErrorMessage());
      std::exit(1);
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-28s %7zu bytes %10.0f requests/s %8.2f us/request\n", label, text.size(), iterations / secs,
              secs * 1e6 / iterations);
}

}  // namespace

int main(int argc, char **argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 100000;
  SoapTestCatalog();
  std::printf("SOAP parse and QV_Get set-up, %d iterations each\n", iterations);
  run("QV_Get, 1 attribute", body(1, 0), iterations);
  run("QV_Get, 6 attributes", body(6, 2), iterations);
  run("QV_Get, 200 attributes", body(200, 20), iterations / 10 > 0 ? iterations / 10 : 1);
  return 0;
}
