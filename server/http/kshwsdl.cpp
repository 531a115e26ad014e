// The WSDL with the address of the server asked: the file is read per request (it is small and
// may be edited while the server runs), its soap:address rewritten, and the text sent whole.
#include "server/http/kshwsdl.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/kshesc.h"
#include "common/kshrc.h"
#include "platform/ksh_http.h"
#include "platform/ksh_trace.h"
#include "server/http/kshfile.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"

// Answers a WSDL request in a fixed order: the address is built from the checked Host header
// first, so a bad header is refused before the file is opened. The text then lives in one string
// that is read, edited and written, and the file on disk is not changed. The functions share no
// mutable state here; each hands its result on through a string the caller owns, and failures end
// in an error page.
KSH_TRACE_UNIT("kshwsdl");

namespace {

const char kWsdlFile[] = "kshsoap.wsdl";
const size_t kHostMax = 255;
const size_t kWsdlMax = 4u * 1024 * 1024;  // a WSDL file larger than this is not one of ours

bool isHostChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; }

// host[:port] with host a name or IPv4 address, or [IPv6] with an optional port.
bool validHost(const std::string &h) {
  // The length check covers the port and brackets too, and bounds the scans below.
  if (h.empty() || h.size() > kHostMax) return false;
  size_t i = 0;
  if (h[0] == '[') {
    size_t close = h.find(']');
    // A closing bracket at index 1 means "[]", an address with nothing in it.
    if (close == std::string::npos || close < 2) return false;
    for (i = 1; i < close; ++i) {
      unsigned char c = static_cast<unsigned char>(h[i]);
      if (!std::isxdigit(c) && c != ':' && c != '.') return false;
    }
    i = close + 1;
  } else {
    while (i < h.size() && isHostChar(static_cast<unsigned char>(h[i]))) ++i;
    // Nothing before the colon, as in ":80", is no host.
    if (i == 0) return false;
  }
  if (i == h.size()) return true;
  // At most five digits may follow the colon, so the sum below stays within 99999 and cannot
  // overflow. "[::1]:8080" arrives here with i at 5 and four digits left; "host:" is refused.
  if (h[i] != ':' || i + 1 == h.size() || h.size() - i - 1 > 5) return false;
  long port = 0;
  for (++i; i < h.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(h[i]))) return false;
    port = port * 10 + (h[i] - '0');
  }
  return port >= 1 && port <= 65535;
}

std::string attributeText(const std::string &in) { return KSH_XmlEscape(in, KSH_ESC_ALL); }

// Appends to text, which may hold part of the file when the result is false, so callers must then
// discard it.
bool readWsdl(std::string *text) {
  int fd = -1;
  std::string dir = WSQL_FileServer::fileDirectory();
  if (KSH_OpenFileBeneath(dir.c_str(), kWsdlFile, &fd) != KSH_OK) return false;
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated; otherwise it would count as a failure below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file, a negative count a real error.
      ok = n == 0;
      break;
    }
    // Checked before appending, so the string never grows past the limit; exactly 4 MiB still
    // passes.
    if (text->size() + static_cast<size_t>(n) > kWsdlMax) {
      ok = false;
      break;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

// The whole query must match: "wsdl=1" does not.
bool WSQL_WantsWsdl(const char *query) { return query != nullptr && strcasecmp(query, "wsdl") == 0; }

bool WSQL_ServiceAddress(const char *host, const char *path, const char *serviceName, std::string *address) {
  if (host == nullptr || !validHost(host)) return false;
  std::string p = path != nullptr ? path : "/";
  std::string lower = p, svc = serviceName != nullptr ? serviceName : "";
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char &c : svc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = svc.empty() ? std::string::npos : lower.find(svc);
  // Lowering kept the length, so the offset also fits the path in its original case. With path
  // "/NC/Soap/abc" and service "soap", at is 4 and the path is cut to 8 characters, "/NC/Soap".
  if (at != std::string::npos) p.resize(at + svc.size());
  *address = "http://" + std::string(host) + p;
  return true;
}

bool WSQL_SetSoapAddress(std::string *wsdl, const std::string &address) {
  size_t element = wsdl->find("<soap:address");
  if (element == std::string::npos) return false;
  size_t end = wsdl->find('>', element);
  size_t attr = wsdl->find("location=", element);
  // A location beyond the first ">" belongs to a later element and must not be changed.
  if (attr == std::string::npos || end == std::string::npos || attr > end) return false;
  // Skips the nine characters of "location=", so a blank before the quote is not accepted.
  size_t open = attr + 9;
  char quote = (*wsdl)[open];
  if (quote != '"' && quote != '\'') return false;
  size_t close = wsdl->find(quote, open + 1);
  if (close == std::string::npos || close > end) return false;
  wsdl->replace(open + 1, close - open - 1, attributeText(address));
  return true;
}

int WSQL_ServeWsdl(WSQL_HttpServer *http, WSQL_Hub *hub) {
  std::string address;
  if (!WSQL_ServiceAddress(http->getRequestHeader("Host"), http->getPathInfo(), hub ? hub->getServiceName() : "",
                           &address)) {
    KSH_TRC(KSH_TRC_DETAIL, "WSDL asked for without a usable Host header");
    http->setRequestError(true, "The WSDL needs the Host header of the request (host or host:port).", nullptr, 1);
    (void)http->returnError(WSQL_HTTP_STATUS_BAD_REQUEST, "Missing or invalid Host header.", 1);
    return 0;
  }
  std::string wsdl;
  if (!readWsdl(&wsdl)) {
    KSH_TRC_ERR("The WSDL file %s cannot be read from %s", kWsdlFile, WSQL_FileServer::fileDirectory().c_str());
    (void)http->returnError(WSQL_HTTP_STATUS_NOT_FOUND, "The WSDL file cannot be read.", KSH_NOTFOUND);
    return 0;
  }
  // Not fatal: the text is then sent with the address it came with.
  if (!WSQL_SetSoapAddress(&wsdl, address)) KSH_TRC(KSH_TRC_DETAIL, "The WSDL file has no soap:address to set");
  KSH_TRC(KSH_TRC_DETAIL, "Serving the WSDL for %s", address.c_str());
  WSQL_SendHeader cache{WSQL_HEADER_CACHE, "cache"};
  // The length is taken after the rewrite, which may have changed it. If the headers fail, no body
  // follows.
  if (http->writeHeaders(WSQL_HTTP_STATUS_OK, WSQL_MEDIA_XML, static_cast<long>(wsdl.size()), 0, 1, &cache) != 0)
    return 0;
  size_t n = wsdl.size();
  (void)http->writeClient(wsdl.data(), &n);
  return 0;
}
