// Meta documents over arbitrary bodies: every kind of sub-request (queries against a scripted hub,
// redirects, attached and inserted parts, executed files, nested meta requests), odd ids and
// deep nesting, through the front end, with the redirect and mail peers stubbed. No crash, no
// overrun; every forwarded endpoint passed the allow list; no mail field carries a line break;
// the chain of nested meta requests stays within its bound; a non-zero result is explained by an
// error recorded for the client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksh_forward.h"
#include "platform/ksh_mail.h"
#include "common/kshxml.h"
#include "server/core/kshstrti.h"
#include "server/extended/kshmtrq.h"
#include "server/extended/kshroreq.h"
#include "server/extended/kshxslt.h"
#include "server/request/kshrec.h"
#include "server/front/kshsoap.h"
#include "server/hub/kshhub.h"
#include "tests/unit/front/soapcatalog.h"
#include "tests/unit/http/fakewriter.h"
#include "tests/unit/support/fake_hubsql.h"

namespace {

const char kAllow[] = "127.0.0.1,peer.test:8089";

class StubForwarder : public KSH_Forwarder {
 public:
  int post(const char *endpoint, const char *body, size_t len, const KSH_ForwardOptions &o, char **response) override {
    if (!WSQL_RedirectAllowed(endpoint, kAllow)) abort();
    if (!o.extraHeader || std::strncmp(o.extraHeader, KSH_HOPS_HEADER ": ", sizeof KSH_HOPS_HEADER + 1) != 0) abort();
    (void)std::strlen(body);
    *response = strdup(len % 2 ? "<SOAP-ENV:Envelope><SOAP-ENV:Body><R>1</R></SOAP-ENV:Body></SOAP-ENV:Envelope>"
                               : "plain answer");
    return len % 3 == 0 ? KSH_SOAP_NOCONNECT : KSH_SOAP_OK;
  }
};

class StubMailer : public KSH_Mailer {
 public:
  int send(const KSH_MailMessage &m) override {
    for (const char *f : {m.sender, m.receiver, m.subject, m.attachmentName})
      if (f && std::strpbrk(f, "\r\n")) abort();
    if (!m.host || m.port < 1 || m.port > 65535) abort();
    return KSH_MAIL_OK;
  }
};

void writeFile(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

WSQL_Hub *setUp() {
  static FakeHubSql hubsql;
  static StubForwarder forwarder;
  static StubMailer mailer;
  char templ[] = "/tmp/kshmetafuzz-XXXXXX";
  if (!mkdtemp(templ)) abort();
  static std::string home = templ;
  static std::string dir = home + "/HTML";
  ::mkdir(dir.c_str(), 0755);
  WSQL_FileDirectory = dir.c_str();
  writeFile(dir + "/part.txt", "<P>part</P>");
  writeFile(dir + "/q.xml", "<QV_Get><table>KXX.DISK</table></QV_Get>");
  writeFile(dir + "/self.xml", "<QV_Export><filename>a</filename><request><execute>self.xml</execute></request></QV_Export>");
  writeFile(dir + "/s.xsl",
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:template match=\"/\"><n><xsl:value-of select=\"count(//*)\"/></n></xsl:template></xsl:stylesheet>");
  setenv("KSH_REDIRECT_ALLOW", kAllow, 1);
  setenv("KSH_WAREHOUSE", ("sqlite:" + home + "/warehouse.db").c_str(), 1);
  KSH_SetForwarder(&forwarder);
  KSH_SetMailer(&mailer);
  (void)KSH_XML::initializeXML();
  (void)WSQL_XSLT::initOnce();
  SoapTestCatalog();
  auto *h = new WSQL_Hub("HUB_DEMO", "soap", "HUB_DEMO", nullptr);
  h->setServerPathText("QV/DS:{SERVER=SRVR01 USER=KSH}", "HUB_DEMO");
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static WSQL_Hub *hub = setUp();
  if (size > 64 * 1024) return 0;
  std::string body(reinterpret_cast<const char *>(data), size);
  FakeWriter w;
  WSQL_Request_t rec;
  WSQL_ClearRequestRecord(&rec);
  const char *action = nullptr;
  size_t length = body.size();
  // Warehouse exports write their record in the working folder: the fuzzer's own folder is left
  // alone (its corpus paths are relative to it).
  static std::string home = std::string(WSQL_FileDirectory, std::strlen(WSQL_FileDirectory) - 5);
  int cwd = ::open(".", O_RDONLY | O_DIRECTORY);
  if (cwd < 0 || chdir(home.c_str()) != 0) abort();
  int rc = WSQL_StartSoapRequest(&w, hub, &body[0], &length, &rec, &action);
  if (fchdir(cwd) != 0) abort();
  ::close(cwd);
  if (WSQL_MetaLevel(&w) != 0) abort();  // every nested level has ended
  if (rc != 0 && !w.isRequestErrorSet()) abort();
  if (WSQL_ResponseBuffer *b = w.getBuffer()) (void)std::strlen(b->text());
  return 0;
}
