// E-mail requests: the result document mailed through the platform's SMTP client.
#include "server/extended/kshemail.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksh_settings.h"
#include "platform/ksh_mail.h"
#include "platform/ksh_trace.h"
#include "common/kshrc.h"
#include "server/request/kshhttp.h"

KSH_TRACE_UNIT("kshemail");

namespace {

const char kDefaultAttachment[] = "kshresult.xml";
const char kMailFailed[] = "Unable to email data.";

// A header field may not carry a line break (it would start a header or a command of its own)
// nor any other control character.
bool cleanField(const char *s) {
  // An absent element passes, because the subject and attachment title are optional. parseXML
  // therefore has to check the required fields for null before it gets here.
  if (!s) return true;
  // Read as unsigned, bytes from 0x80 up stay above 0x20, so UTF-8 text passes; as signed chars
  // they would be negative and refused.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p)
    if (*p < 0x20 || *p == 0x7F) return false;
  return true;
}

// An address goes between angle brackets in the SMTP envelope.
bool cleanAddress(const char *s) { return cleanField(s) && !std::strpbrk(s, "<>"); }

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

WSQL_EMailRequest::WSQL_EMailRequest(WSQL_Hub *hub, WSQL_HttpServer *server, KSH_XML *document, WSQL_Request_t *record)
    : WSQL_MetaRequest(hub, server, document, record) {}

WSQL_EMailRequest::~WSQL_EMailRequest() = default;

// On false, *host and *port may already have been changed, so use them only after true.
bool WSQL_EMailRequest::splitServer(const char *server, std::string *host, int *port) {
  if (!server) return false;
  std::string s = trim(server);
  std::string portText;
  *port = 25;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:2525" gives host "::1"
  // and port 2525, while "[::1]25" and "[::1]:" are refused.
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return false;
    *host = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || rest.size() < 2) return false;
      portText = rest.substr(1);
    }
  } else {
    size_t colon = s.find(':');
    // Only a single colon separates a port. "mail:2525" is split, but "::1" has two colons and is
    // taken whole as the host, with port 25.
    if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) {
      *host = s.substr(0, colon);
      portText = s.substr(colon + 1);
      if (portText.empty()) return false;
    } else {
      *host = s;
    }
  }
  if (host->empty()) return false;
  // trim removed only the outer blanks, so this also refuses inner ones, as in "mail :25".
  for (char c : *host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(".-_:", c)) return false;
  if (!portText.empty()) {
    // Five digits at most keep atoi within int; 65536 to 99999 still get through to the range
    // check below.
    if (portText.size() > 5) return false;
    for (char c : portText)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    *port = std::atoi(portText.c_str());
    if (*port < 1 || *port > 65535) return false;
  }
  return true;
}

// A null or empty list allows no host. Entries are compared as text, with no wildcards and no name
// lookup.
bool WSQL_EMailRequest::serverAllowed(const std::string &host, const char *allow) {
  std::string list = allow ? allow : "";
  std::string want = lower(host);
  size_t pos = 0;
  // After the last entry pos becomes size + 1, which ends the loop. For "a,b" pos goes 0, 2, 4. An
  // empty entry, as after a trailing comma, is skipped.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string entry = trim(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    // splitServer returns hosts without brackets, so an entry "[::1]" must lose its own to match
    // "::1".
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (!entry.empty() && lower(entry) == want) return true;
  }
  return false;
}

int WSQL_EMailRequest::parseXML() {
  KSH_TRC_ENTRY("WSQL_EMailRequest::parseXML");
  // These pointers are kept and read again in insertRequestData and processResults, so the text
  // behind them must stay valid until the mail is sent.
  serverName_ = elementText("server");
  sender_ = elementText("sender");
  receiver_ = elementText("receiver");
  subject_ = elementText("subject");
  message_ = elementText("message");
  attachmentTitle_ = elementText("attachmenttitle");
  int rc = 0;
  if (!serverName_) {
    server_->setRequestError(true, "Email server name/address missing.", nullptr, KSH_FAILED);
    rc = KSH_FAILED;
  }
  if (!sender_) {
    server_->setRequestError(true, "Email sender name missing.", nullptr, KSH_FAILED);
    rc = KSH_FAILED;
  }
  if (!receiver_) {
    server_->setRequestError(true, "Email receiver name missing.", nullptr, KSH_FAILED);
    rc = KSH_FAILED;
  }
  // Checked only after all three tests, so each missing element is reported. Going on would pass a
  // null server name to the trace below.
  if (rc != 0) return rc;
  if (!cleanAddress(sender_) || !cleanAddress(receiver_) || !cleanField(subject_) || !cleanField(attachmentTitle_)) {
    KSH_TRC_ERR("Email refused: a sender, receiver, subject or attachment title holds a line break or control character");
    server_->setRequestError(true, kMailFailed, nullptr, KSH_FAILED);
    return KSH_FAILED;
  }
  std::string allow = KSH_SettingString("KSH_MAIL_ALLOW");
  // The order matters: serverAllowed looks at host_, which is usable only once splitServer has
  // succeeded.
  if (!splitServer(serverName_, &host_, &port_) || !serverAllowed(host_, allow.c_str())) {
    KSH_TRC_ERR("Email refused: mail server \"%s\" is not allowed (KSH_MAIL_ALLOW)", serverName_);
    server_->setRequestError(true, kMailFailed, nullptr, KSH_FAILED);
    return KSH_FAILED;
  }
  KSH_TRC_EXIT("WSQL_EMailRequest::parseXML", 0);
  return 0;
}

int WSQL_EMailRequest::insertRequestData() {
  // The flag makes repeated calls harmless: the message is written once, however many queries run.
  if (!message_ || messageWritten_) return 0;
  messageWritten_ = true;
  put("<MESSAGE>");
  putEscaped(message_);
  put("</MESSAGE>\n");
  return 0;
}

int WSQL_EMailRequest::processResults() {
  KSH_TRC_ENTRY("WSQL_EMailRequest::processResults");
  if (server_->isRequestErrorSet()) {
    // The answer is a fault; a document with a part missing is not mailed as if it were whole.
    KSH_TRC(KSH_TRC_DETAIL, "Email not sent: a sub-request failed (%s)", server_->getErrorMessage());
    return KSH_FAILED;
  }
  KSH_MailMessage m{};
  m.host = host_.c_str();
  m.port = port_;
  m.sender = sender_;
  m.receiver = receiver_;
  m.subject = subject_ ? subject_ : "";
  // Unlike the subject and the attachment name, this has no fallback and is null when the request
  // has no message.
  m.message = message_;
  m.attachmentName = attachmentTitle_ ? attachmentTitle_ : kDefaultAttachment;
  m.document = outputText();
  m.documentLength = outputLength();
  m.timeout = KSH_SettingLong("KSH_MAIL_TIMEOUT");
  int rc = KSH_GetMailer()->send(m);
  // The client gets only the general text; host, port and the mailer's code go to the trace.
  if (rc != KSH_MAIL_OK) {
    KSH_TRC_ERR("Unable to email data through %s:%d (%d)", host_.c_str(), port_, rc);
    server_->setRequestError(true, kMailFailed, nullptr, KSH_FAILED);
    KSH_TRC_EXIT("WSQL_EMailRequest::processResults", KSH_FAILED);
    return KSH_FAILED;
  }
  KSH_TRC_EXIT("WSQL_EMailRequest::processResults", 0);
  return 0;
}
