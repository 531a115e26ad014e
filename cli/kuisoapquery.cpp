// Builds and sends the command line's SOAP queries.
#include "cli/kuisoapquery.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksh_soapclient.h"
#include "platform/ksh_trace.h"
#include "cli/kuiutils.h"

// Turns a connection description and either an SQL text or a ready request into one posted SOAP
// body. issueSoapRequest checks host and port, builds or copies the request, fills in the user id,
// wraps the result and passes it to the shared SOAP client. The buffers that may carry the
// password are overwritten once they have been used, so each wipe has to stay behind the last read
// of its buffer.
KSH_TRACE_UNIT("kuisoapquery");

namespace {

// These numbers are the layout of the caller's array, so their order cannot change without
// changing the callers.
enum { SLOT_SCHEME = 0, SLOT_PORT, SLOT_HOST, SLOT_USER, SLOT_PASSWORD, SLOT_TRANSPORT };

const char kUserPlaceholder[] = "&QIBUSER";
const size_t kUserIdMax = 10;  // user ids put into a request are cut to this many characters

// The user id cut to its first ten characters (never inside a UTF-8 sequence), escaped for XML.
std::string requestUser(const char *user) {
  std::string u = user != nullptr ? user : "";
  if (u.size() > kUserIdMax) {
    // u[n] is the first byte dropped. If it continues a UTF-8 sequence, the cut moves back to the
    // start of that sequence: nine ASCII letters and a two-byte letter give n = 9, and that letter
    // goes entirely.
    size_t n = kUserIdMax;
    while (n > 0 && (static_cast<unsigned char>(u[n]) & 0xC0) == 0x80) --n;
    u.resize(n);
  }
  // Escaping comes after the cut; the other way round, an entity such as "&amp;" could be cut in
  // half.
  return KUI_XmlEscape(u);
}

bool hostIsSafe(const char *host) {
  if (host == nullptr || *host == '\0') return false;
  // These characters would end the host part of the endpoint or break the address apart, since the
  // host is pasted in unescaped.
  for (const char *p = host; *p != '\0'; ++p)
    if (std::strchr("/?#@ \t\r\n\\", *p) != nullptr) return false;
  return true;
}

bool portIsSafe(const char *port) {
  if (port == nullptr || *port == '\0' || std::strlen(port) > 5) return false;
  for (const char *p = port; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

}  // namespace

int issueSoapRequest(char **connection, const char *sql, const char *request, char **response, int *responseSet) {
  KSH_TRC_ENTRY("issueSoapRequest");
  // Cleared before the checks, so that a refused call leaves null in *response rather than an old
  // pointer.
  if (response != nullptr) *response = nullptr;
  if (connection == nullptr || response == nullptr || !hostIsSafe(connection[SLOT_HOST]) ||
      !portIsSafe(connection[SLOT_PORT]) || connection[SLOT_SCHEME] == nullptr) {
    KSH_TRC_ERR("Connection description is incomplete or names no valid host and port");
    if (responseSet != nullptr) *responseSet = 1;
    return 6;
  }
  std::string endpoint = std::string(connection[SLOT_SCHEME]) + connection[SLOT_HOST] + ":" +
                         connection[SLOT_PORT] + "///nex/soap";
  std::string req;
  if (request == nullptr) {
    KSH_TRC(KSH_TRC_STEP, "Request isn't formed");
    const char *password = connection[SLOT_PASSWORD];
    if (password != nullptr) KSH_TRC(KSH_TRC_STEP, "Password exists");
    req = "<request><QV_Get><userid>" + requestUser(connection[SLOT_USER]) + "</userid><password>" +
          KUI_XmlEscape(password != nullptr ? password : "") +
          "</password><table>O4SRV.UTCTIME</table><sql>" + KUI_XmlEscape(sql != nullptr ? sql : "") +
          "</sql></QV_Get></request>";
  } else {
    KSH_TRC(KSH_TRC_STEP, "Request is already formed");
    req = request;
  }
  // Every placeholder becomes the user id; the text between them is kept.
  std::string user = requestUser(connection[SLOT_USER]);
  std::string filled;
  size_t pos = 0;
  // The search runs over req while the output grows in filled, so an inserted user id is not
  // searched again. sizeof counts the terminating null, hence the - 1: pos moves 8 characters past
  // the match.
  for (size_t at; (at = req.find(kUserPlaceholder, pos)) != std::string::npos; pos = at + sizeof kUserPlaceholder - 1) {
    filled.append(req, pos, at - pos);
    filled += user;
  }
  filled.append(req, pos, std::string::npos);
  std::string body = "<QV_Export><filename>a</filename>" + filled + "</QV_Export>";
  explicit_bzero(req.data(), req.size());
  KSH_TRC(KSH_TRC_STEP, "Want to send soap request");
  KSH_SoapClient *client = KSH_GetSoapClient();
  // The transport gets the address of the sixth slot, so the array needs that element even when it
  // holds null.
  void **slot = reinterpret_cast<void **>(&connection[SLOT_TRANSPORT]);
  int rc = client->post(endpoint.c_str(), body.data(), body.size(), slot, response);
  explicit_bzero(body.data(), body.size());
  explicit_bzero(filled.data(), filled.size());
  if (responseSet != nullptr) *responseSet = 1;
  // The trace level is tested first to spare masking the whole answer when nothing would be
  // traced.
  if (*response != nullptr && KSH_TraceOn(&ksh_trace_unit_, KSH_TRC_STEP))
    KSH_TRC(KSH_TRC_STEP, "Response obtained from soap request: [%s]", KSH_MaskSecrets(*response).c_str());
  KSH_TRC_EXIT("issueSoapRequest", rc);
  return rc;
}
