// Redirect requests: envelopes forwarded to allowed endpoints, answers' bodies appended.
#include "server/extended/kshroreq.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksh_settings.h"
#include "platform/ksh_forward.h"
#include "platform/ksh_trace.h"
#include "common/kshrc.h"
#include "common/kshxml.h"
#include "server/request/kshhttp.h"

// Sends the SOAP envelope of a request element to the endpoint that the element names and puts the
// content of the answer's body into this request's own output. retrieveData takes the elements
// from the document and routeChildren from the children of a given node; both pass them to
// routeRequest one at a time and stop at the first failure. routeRequest settles that there is an
// endpoint, an envelope and a permission before it serializes or posts. Its failures are recorded
// on server_, which is where they show, since retrieveData returns 0 either way.
KSH_TRACE_UNIT("kshroreq");

namespace {

// 67,108,864 bytes. The answer is held whole in memory and bodyOf copies from it, so this also
// bounds what one request can take up.
constexpr size_t ROUTE_MAX_ANSWER = 64u * 1024u * 1024u;

struct HostPort {
  std::string host;  // lower case, IPv6 without brackets
  int port = -1;     // -1: none given
};

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address. False when malformed.
bool splitHostPort(std::string s, HostPort *out) {
  // The port is reset so that "no port" is reported even for a reused HostPort. On a false return
  // the host may already be filled in, so out counts only after true.
  out->port = -1;
  std::string portText;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return false;
    out->host = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
  } else {
    size_t colon = s.find(':');
    // Exactly one colon separates a host from its port; two or more mean a bare IPv6 address. So
    // "node1:80" gives node1 and 80, while "::1" is a host without a port, and an IPv6 address
    // needs brackets to carry one.
    if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) {
      out->host = s.substr(0, colon);
      portText = s.substr(colon + 1);
      if (portText.empty()) return false;
    } else {
      out->host = s;  // a name, or a bare IPv6 address
    }
  }
  if (out->host.empty()) return false;
  for (char &c : out->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!portText.empty()) {
    // At most five digits reach atoi, so it cannot overflow. "99999" passes here and fails the
    // range check below, as "0" does.
    if (portText.size() > 5) return false;
    for (char c : portText)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out->port = std::atoi(portText.c_str());
    if (out->port < 1 || out->port > 65535) return false;
  }
  return true;
}

// Cuts spaces and tabs only. A text of nothing else gives an empty string, which
// WSQL_RedirectAllowed skips as an entry.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The child of node that is a SOAP envelope (named Envelope under any prefix), or null.
const KSH_DOMNode *envelopeOf(const KSH_DOMNode *node) {
  for (const KSH_DOMNode *c = node->getFirstChild(); c; c = c->getNextSibling()) {
    // A node without a name is compared as an empty string, because strcmp must not get null. Only
    // direct children are looked at, and case matters.
    const char *name = c->getName();
    const char *colon = name ? std::strchr(name, ':') : nullptr;
    if (std::strcmp(colon ? colon + 1 : (name ? name : ""), "Envelope") == 0) return c;
  }
  return nullptr;
}

// The content of the answer's SOAP body, or the whole answer when it has none.
std::string bodyOf(const char *answer) {
  // Unlike envelopeOf, this looks for one fixed prefix, so an answer that uses another prefix
  // comes back whole.
  const char *body = std::strstr(answer, "<SOAP-ENV:Body");
  // The content starts at the first tag after the opening Body tag; text before that tag is
  // dropped. In an empty body that first tag is the closing one, so the result is an empty string.
  const char *start = body ? std::strchr(body + 1, '<') : nullptr;
  const char *end = start ? std::strstr(start, "</SOAP-ENV:Body") : nullptr;
  if (start && end) return std::string(start, static_cast<size_t>(end - start));
  return answer;
}

}  // namespace

bool WSQL_RedirectAllowed(const char *endpoint, const char *allow) {
  if (!endpoint || !allow) return false;
  size_t skip;
  int defaultPort;
  if (strncasecmp(endpoint, "http://", 7) == 0) {
    skip = 7;
    defaultPort = 80;
  } else if (strncasecmp(endpoint, "https://", 8) == 0) {
    skip = 8;
    defaultPort = 443;
  } else {
    return false;
  }
  // Blanks, control characters and backslashes are refused anywhere in the URL, since URL parsers
  // differ in how they read them and the host compared here must be the one that is contacted.
  for (const char *p = endpoint; *p; ++p)
    if (static_cast<unsigned char>(*p) <= 0x20 || *p == '\\' || *p == 0x7F) return false;
  std::string rest(endpoint + skip);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return false;  // user information hides the host
  HostPort target;
  if (!splitHostPort(authority, &target)) return false;
  if (target.port < 0) target.port = defaultPort;
  std::string list(allow);
  size_t pos = 0;
  // After the last entry pos becomes size + 1, which ends the loop. An empty list still runs once,
  // finds an empty entry and falls through to false.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string entry = trim(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    HostPort e;
    // A malformed entry is passed over and does not spoil the entries after it.
    if (entry.empty() || !splitHostPort(entry, &e)) continue;
    // Hosts must be equal as a whole; there are no wildcards or subdomain matches. An entry
    // "node1" admits any port, "node1:8080" only 8080.
    if (e.host == target.host && (e.port < 0 || e.port == target.port)) return true;
  }
  return false;
}

WSQL_RouteRequest::WSQL_RouteRequest(WSQL_Hub *hub, WSQL_HttpServer *server, KSH_XML *document, WSQL_Request_t *record)
    : WSQL_MetaRequest(hub, server, document, record) {}

WSQL_RouteRequest::~WSQL_RouteRequest() = default;

int WSQL_RouteRequest::retrieveData() {
  KSH_TRC_ENTRY("WSQL_RouteRequest::retrieveData");
  int count = 0;
  // The nodes are collected first because routeRequest works on the same document_, and the walk
  // with nextNode should not depend on what happens there.
  std::vector<const KSH_DOMNode *> requests;
  if (document_->getArray("request", &count) == 0) {
    do {
      requests.push_back(document_->getCurrentNode());
    } while (document_->nextNode() == 0);
  }
  for (const KSH_DOMNode *r : requests)
    if (routeRequest(r) != 0) break;
  KSH_TRC_EXIT("WSQL_RouteRequest::retrieveData", 0);
  return 0;
}

int WSQL_RouteRequest::routeChildren(const KSH_DOMNode *parent) {
  // A null parent counts as one without children and gives 0.
  for (const KSH_DOMNode *c = parent ? parent->getFirstChild() : nullptr; c; c = c->getNextSibling()) {
    if (std::strcmp(c->getName(), "request") != 0) continue;
    int rc = routeRequest(c);
    if (rc != 0) return rc;
  }
  return 0;
}

int WSQL_RouteRequest::routeRequest(const KSH_DOMNode *request) {
  KSH_TRC_ENTRY("WSQL_RouteRequest::routeRequest");
  const char *endpoint = request->getAttribute("endpoint");
  if (!endpoint) {
    server_->setRequestError(true, "No endpoint attribute specified for QV_Redirect request.", nullptr, KSH_FAILED);
    return KSH_FAILED;
  }
  const KSH_DOMNode *envelope = envelopeOf(request);
  if (!envelope) {
    server_->setRequestError(true, "Unable to redirect SOAP request - SOAP-ENV:Envelope element missing.", nullptr,
                             KSH_FAILED);
    return KSH_FAILED;
  }
  std::string allow = KSH_SettingString("KSH_REDIRECT_ALLOW");
  if (!WSQL_RedirectAllowed(endpoint, allow.c_str())) {
    KSH_TRC_ERR("Redirect to \"%s\" refused: the endpoint is not allowed (KSH_REDIRECT_ALLOW)", endpoint);
    server_->setRequestError(true, "Unable to redirect SOAP request.", endpoint, KSH_FAILED);
    return KSH_FAILED;
  }
  char *text = nullptr;
  int length = 0;
  if (document_->extractMessage(envelope, &text, &length, true) != 0 || !text) {
    server_->setRequestMemoryError();
    return KSH_NOMEM;
  }
  std::string envelopeText(text, static_cast<size_t>(length));
  KSH_TRC(KSH_TRC_DETAIL, "Route to \"%s\"", endpoint);
  // The header carries this request's level plus one: a request at level 2 sends 3.
  std::string hops = std::string(KSH_HOPS_HEADER) + ": " + std::to_string(level() + 1);
  // options holds only a pointer to the header text, so hops has to stay alive until post returns.
  KSH_ForwardOptions options{KSH_SettingLong("KSH_REDIRECT_CONNECT_TIMEOUT"), KSH_SettingLong("KSH_REDIRECT_TIMEOUT"),
                             ROUTE_MAX_ANSWER, hops.c_str()};
  char *answer = nullptr;
  int rc = KSH_GetForwarder()->post(endpoint, envelopeText.data(), envelopeText.size(), options, &answer);
  // Takes ownership before the result is checked, so the answer is freed on the failure return
  // too.
  std::unique_ptr<char, decltype(&std::free)> hold(answer, &std::free);
  if (rc != KSH_SOAP_OK || !answer) {
    KSH_TRC_ERR("Unable to redirect SOAP request to \"%s\": %s", endpoint, KSH_SoapStatusText(rc));
    server_->setRequestError(true, "Unable to redirect SOAP request.", endpoint, KSH_FAILED);
    KSH_TRC_EXIT("WSQL_RouteRequest::routeRequest", KSH_FAILED);
    return KSH_FAILED;
  }
  std::string body = bodyOf(answer);
  if (KSH_TraceOn(&ksh_trace_unit_, KSH_TRC_STEP))
    KSH_TraceDump(&ksh_trace_unit_, KSH_TRC_STEP, "SOAP Response:\n", body.data(), body.size());
  put(body.c_str());
  KSH_TRC_EXIT("WSQL_RouteRequest::routeRequest", 0);
  return 0;
}
